// The public library interface: thin wrappers over the image and byte codecs that hand their
// results back as the public Status record.
#include "tilepress/tilepress.h"

#include <cstring>

#include "buffer.hpp"
#include "bytes/byte_archive.hpp"
#include "image/image.hpp"
#include "image/image_compress.hpp"
#include "image/image_decompress.hpp"
#include "status.hpp"

namespace tilepress {

namespace {

Status from_core(::Status core) { return Status{core.ok, std::move(core.message)}; }

}  // namespace

Status compress_image(const uint8_t* rgb, int32_t width, int32_t height, std::vector<uint8_t>& archive,
                      const std::string& name) {
    archive.clear();
    if (width < 0 || height < 0) return from_core(status_path_error("Invalid image size (error loading '%s')\n", name));
    // The codec reads up to 48 bytes past the last pixel, so the caller's pixels are copied into
    // a buffer with that slack, as the pixmap reader allocates it.
    Image image;
    image.width = width;
    image.height = height;
    size_t pixels = 0;
    size_t bytes = 0;
    size_t slack_pixels = 0;
    if (!checked_mul(static_cast<size_t>(width), static_cast<size_t>(height), pixels) ||
        !checked_add(pixels, IMAGE_SPARE_PIXELS, slack_pixels) || !checked_mul(slack_pixels, 3, bytes) ||
        !image.pixels.allocate(bytes))
        return from_core(allocation_failure());
    if (pixels > 0) std::memcpy(image.pixels.data, rgb, 3 * pixels);
    std::memset(image.pixels.data + 3 * pixels, 0, 3 * IMAGE_SPARE_PIXELS);
    Status status = from_core(image_compress_memory(image, archive, name));
    if (!status.ok) archive.clear();
    return status;
}

Status decompress_image(const uint8_t* archive, size_t size, Picture& picture, const std::string& name) {
    picture = Picture{};
    Image image;
    Status status = from_core(image_decompress_memory(archive, size, image, name));
    if (!status.ok) return status;
    const size_t bytes = 3 * static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    picture.width = image.width;
    picture.height = image.height;
    picture.rgb.assign(image.pixels.data, image.pixels.data + bytes);
    return status;
}

Status compress_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& archive) {
    Status status = from_core(byte_compress_memory(data, size, archive));
    if (!status.ok) archive.clear();
    return status;
}

Status decompress_bytes(const uint8_t* archive, size_t size, std::vector<uint8_t>& data, const std::string& name) {
    return from_core(byte_decompress_memory(archive, size, data, name));
}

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
