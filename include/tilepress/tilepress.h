// tilepress: lossless compression of 24-bit RGB pictures (image archives) and of any bytes
// (byte archives). The whole public interface of the library; link tilepress::tilepress.
//
// Every function returns a Status. On success `ok` is true and `message` is empty. On failure
// `ok` is false and `message` is the exact one-line message, newline included, that the
// tilepress command prints on standard error for the same failure, such as
// "Unable to open file 'photo.ppm'\n". No function prints, ends the process or throws.
#pragma once

#include <string>

namespace tilepress {

struct Status {
    bool ok = true;
    std::string message;
};

// Compresses the P6 pixmap (8-bit components) at `image_path` into the image archive at
// `archive_path`, as `tilepress c i archive_path image_path` does. The archive is only created
// once the pixmap has been read and coded, so a bad pixmap leaves no archive behind.
Status compress_image_file(const std::string& archive_path, const std::string& image_path);

// Restores the P6 pixmap at `image_path` from the image archive at `archive_path`, as
// `tilepress d i` does. A damaged archive gives "Error loading image '<archive_path>'\n".
Status decompress_image_file(const std::string& archive_path, const std::string& image_path);

// Compresses any file at `file_path` into the byte archive at `archive_path`, as `tilepress c b`.
Status compress_byte_file(const std::string& archive_path, const std::string& file_path);

// Restores the file at `file_path` from the byte archive at `archive_path`, as `tilepress d b`.
Status decompress_byte_file(const std::string& archive_path, const std::string& file_path);

}  // namespace tilepress
