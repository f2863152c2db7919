// The public library interface: thin wrappers that turn the core's results into the public
// Status record.
#include "tilepress/tilepress.h"

#include "bytes/byte_archive.hpp"
#include "image/image_compress.hpp"
#include "image/image_decompress.hpp"
#include "status.hpp"

namespace tilepress {

namespace {

Status from_core(::Status core) { return Status{core.ok, std::move(core.message)}; }

}  // namespace

Status compress_image_file(const std::string& archive_path, const std::string& image_path) {
    return from_core(image_compress(archive_path, image_path));
}

Status decompress_image_file(const std::string& archive_path, const std::string& image_path) {
    return from_core(image_decompress(archive_path, image_path));
}

Status compress_byte_file(const std::string& archive_path, const std::string& file_path) {
    return from_core(byte_compress(archive_path, file_path));
}

Status decompress_byte_file(const std::string& archive_path, const std::string& file_path) {
    return from_core(byte_decompress(archive_path, file_path));
}

}  // namespace tilepress
