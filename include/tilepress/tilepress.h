// tilepress: lossless compression of 24-bit RGB pictures (image archives) and of any bytes
// (byte archives). The whole public interface of the library; link tilepress::tilepress.
//
// Every function returns a Status. On success `ok` is true and `message` is empty. On failure
// `ok` is false and `message` is the exact one-line message, newline included, that the
// tilepress command prints on standard error for the same failure, such as
// "Unable to open file 'photo.ppm'\n". No function prints or ends the process. Output vectors
// grow through the standard allocator.
//
// The in-memory functions produce and read exactly the bytes of the archive files, so an archive
// made in memory can be restored by `tilepress d`, and the other way round. Their `name` stands
// for the data in messages where the command would name a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tilepress {

struct Status {
    bool ok = true;
    std::string message;
};

// A picture: R, G, B bytes of each pixel, pixels left to right, rows top to bottom, 3 x width
// bytes per row without padding.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb;  // 3 x width x height bytes
};

// Compresses the picture of `width` x `height` pixels at `rgb` (laid out as in Picture;
// 3 x width x height bytes) into the image archive `archive` (replaced). Fails with
// "Invalid image size (error loading '<name>')\n" for a negative width or height,
// "Image too large (error loading '<name>')\n" when either exceeds 65535, or
// "Unable to allocate memory\n"; `archive` is then empty.
Status compress_image(const uint8_t* rgb, int32_t width, int32_t height, std::vector<uint8_t>& archive,
                      const std::string& name = "memory");

// Restores `picture` from the `size` image-archive bytes at `archive`. A cut or damaged archive
// gives "Error loading image '<name>'\n" (never a read or write out of bounds), and `picture`
// is then empty.
Status decompress_image(const uint8_t* archive, size_t size, Picture& picture, const std::string& name = "memory");

// Compresses the `size` bytes at `data` into the byte archive `archive` (replaced).
// Fails only with "Unable to allocate memory\n".
Status compress_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& archive);

// Restores `data` (replaced) from the `size` byte-archive bytes at `archive`. A cut or damaged
// archive gives "Error loading archive '<name>'\n"; `data` then holds the bytes of the complete
// records before the damage, as the command leaves them in its output file.
Status decompress_bytes(const uint8_t* archive, size_t size, std::vector<uint8_t>& data,
                        const std::string& name = "memory");

// Compresses the P6 pixmap (8-bit components) at `image_path` into the image archive at
// `archive_path`, as `tilepress c i archive_path image_path` does. The archive is only created
// once the pixmap has been read and coded, so a bad pixmap leaves no archive behind.
Status compress_image_file(const std::string& archive_path, const std::string& image_path);

// Restores the P6 pixmap at `image_path` from the image archive at `archive_path`, as
// `tilepress d i` does. A damaged archive gives "Error loading image '<archive_path>'\n" and
// no pixmap is written.
Status decompress_image_file(const std::string& archive_path, const std::string& image_path);

// Compresses any file at `file_path` into the byte archive at `archive_path`, as `tilepress c b`.
Status compress_byte_file(const std::string& archive_path, const std::string& file_path);

// Restores the file at `file_path` from the byte archive at `archive_path`, as `tilepress d b`.
// A damaged archive gives "Error loading archive '<archive_path>'\n" after the bytes of the
// complete records before the damage have been written.
Status decompress_byte_file(const std::string& archive_path, const std::string& file_path);

}  // namespace tilepress
