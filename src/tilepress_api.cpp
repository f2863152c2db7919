// The public library interface: thin wrappers over the image and byte codecs.
#include "tilepress/tilepress.h"

#include <cstring>

#include "buffer.hpp"
#include "bytes/byte_archive.hpp"
#include "image/effort_search.hpp"
#include "image/image.hpp"
#include "image/image_archive.hpp"
#include "image/image_compress.hpp"
#include "image/image_decompress.hpp"
#include "output_file.hpp"
#include "status.hpp"

namespace tilepress {

using namespace detail;

namespace {

// The codec reads up to 48 bytes past the last pixel, so the caller's rows are copied into a
// buffer with that slack, as the pixmap reader allocates it.
Status copy_picture(const uint8_t* rgb, int32_t width, int32_t height, size_t stride, Image& image,
                    const std::string& name) {
    // Negative sizes must go before the casts below, which would turn them into huge unsigned
    // values. Zero passes and gives a picture of slack only.
    if (width < 0 || height < 0) return status_error(ErrorCode::image_size, name);
    image.width = width;
    image.height = height;
    size_t pixels = 0;
    size_t bytes = 0;
    size_t slack_pixels = 0;
    // The tests run left to right and stop at the first failure, each using the result of the one
    // before: a 2 x 2 picture gives 4 pixels, then 4 + IMAGE_SPARE_PIXELS, then three times that
    // in bytes. A size that overflows is reported like a failed allocation.
    if (!checked_mul(static_cast<size_t>(width), static_cast<size_t>(height), pixels) ||
        !checked_add(pixels, IMAGE_SPARE_PIXELS, slack_pixels) || !checked_mul(slack_pixels, 3, bytes) ||
        !image.pixels.allocate(bytes))
        return allocation_failure();
    const size_t row = 3 * static_cast<size_t>(width);
    if (stride == row) {
        // With no pixels the copy is skipped, so an empty picture with packed rows may come with a
        // null `rgb`.
        if (pixels > 0) std::memcpy(image.pixels.data, rgb, 3 * pixels);
    } else {
        // Drops the gaps between the caller's rows, as the image is packed: at width 2 and stride
        // 8, row 1 is read from byte 8 and written at byte 6.
        for (int32_t y = 0; y < height; ++y) std::memcpy(image.pixels.data + y * row, rgb + y * stride, row);
    }
    // Gives the slack fixed contents, so what the codec reads past the last pixel does not vary
    // from run to run.
    std::memset(image.pixels.data + 3 * pixels, 0, 3 * IMAGE_SPARE_PIXELS);
    return status_ok();
}

// Both ends are included. The image compression calls test this before touching any pixels or
// files; decompression ignores the options and skips it.
bool effort_in_range(const Options& options) {
    return options.effort >= EFFORT_REFERENCE && options.effort <= EFFORT_TOP;
}

}  // namespace

Status compress_image(const uint8_t* rgb, int32_t width, int32_t height, std::vector<uint8_t>& archive,
                      const std::string& name) {
    return compress_image(rgb, width, height, archive, name, Options{});
}

Status compress_image(const uint8_t* rgb, int32_t width, int32_t height, std::vector<uint8_t>& archive,
                      const std::string& name, const Options& options) {
    // A negative width gets stride 0 instead of a wrapped product, and is then refused in
    // copy_picture as an image size error.
    return compress_image_strided(rgb, width, height, 3 * static_cast<size_t>(width < 0 ? 0 : width), archive, name,
                                  options);
}

// The other in-memory image compression overloads end here. `archive` is emptied before `rgb` is
// read, so `rgb` must not point into it, and it is empty again after any failure.
Status compress_image_strided(const uint8_t* rgb, int32_t width, int32_t height, size_t stride,
                              std::vector<uint8_t>& archive, const std::string& name, const Options& options) {
    archive.clear();
    if (!effort_in_range(options)) return status_error(ErrorCode::invalid_argument, "effort");
    // Width 5 needs a stride of at least 15. A negative width skips this test so that copy_picture
    // reports it.
    if (width >= 0 && stride < 3 * static_cast<size_t>(width)) return status_error(ErrorCode::invalid_argument, "stride");
    Image image;
    Status status = copy_picture(rgb, width, height, stride, image, name);
    if (!status.ok) return status;
    status = image_compress_memory(image, archive, name, options);
    if (!status.ok) archive.clear();
    return status;
}

Status decompress_image(const uint8_t* archive, size_t size, Picture& picture, const std::string& name) {
    return decompress_image(archive, size, picture, name, Options{});
}

Status decompress_image(const uint8_t* archive, size_t size, Picture& picture, const std::string& name,
                        const Options& options) {
    (void)options;
    // Reset first, so a failed decode leaves an empty picture and not the caller's old one.
    picture = Picture{};
    Image image;
    Status status = image_decompress_memory(archive, size, image, name);
    if (!status.ok) return status;
    // The leading cast keeps the whole product in size_t, where int32_t could overflow. The slack
    // is not counted, so it never reaches the caller.
    const size_t bytes = 3 * static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    picture.width = image.width;
    picture.height = image.height;
    picture.rgb.assign(image.pixels.data, image.pixels.data + bytes);
    return status;
}

// Takes the dimensions from the archive first, so a buffer that is too small is refused before the
// decoding. Pixels are decoded into a separate image, so `rgb` is untouched on any failure.
Status decompress_image_strided(const uint8_t* archive, size_t size, uint8_t* rgb, size_t stride, size_t capacity,
                                const std::string& name, const Options& options) {
    (void)options;
    ImageInfo info;
    Status status = image_archive_info(archive, size, info, name);
    if (!status.ok) return status;
    const size_t row = 3 * static_cast<size_t>(info.width);
    if (stride < row) return status_error(ErrorCode::invalid_argument, "buffer too small");
    // The last row needs only `row` bytes, not a full stride: width 2, height 3, stride 8 needs 2
    // * 8 + 6 = 22. Capacity 22 gives (22 - 6) / 8 = 2 and passes; 21 gives 1 and is refused.
    // Dividing avoids an overflowing product, and the stride is not zero here because the width is
    // positive. If capacity is below `row` the subtraction wraps, but the second test still
    // refuses it.
    if (info.height > 0 && info.width > 0 &&
        (static_cast<size_t>(info.height - 1) > (capacity - row) / stride || capacity < row))
        return status_error(ErrorCode::invalid_argument, "buffer too small");
    Image image;
    status = image_decompress_memory(archive, size, image, name);
    if (!status.ok) return status;
    // Bytes between the end of a row and the next stride keep the caller's values.
    for (int32_t y = 0; y < image.height; ++y) std::memcpy(rgb + y * stride, image.pixels.data + y * row, row);
    return status;
}

Status image_info(const uint8_t* archive, size_t size, ImageInfo& info, const std::string& name) {
    return image_archive_info(archive, size, info, name);
}

Status compress_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& archive) {
    return compress_bytes(data, size, archive, Options{});
}

Status compress_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& archive, const Options& options) {
    // Only the thread count is used from the options, so an effort out of range is not refused
    // here.
    Status status = byte_compress_memory(data, size, archive, options.threads);
    if (!status.ok) archive.clear();
    return status;
}

Status decompress_bytes(const uint8_t* archive, size_t size, std::vector<uint8_t>& data, const std::string& name) {
    return decompress_bytes(archive, size, data, name, Options{});
}

Status decompress_bytes(const uint8_t* archive, size_t size, std::vector<uint8_t>& data, const std::string& name,
                        const Options& options) {
    return byte_decompress_memory(archive, size, data, name, options.threads);
}

Status compress_image_file(const std::string& archive_path, const std::string& image_path) {
    return compress_image_file(archive_path, image_path, Options{});
}

Status compress_image_file(const std::string& archive_path, const std::string& image_path, const Options& options) {
    if (!effort_in_range(options)) return status_error(ErrorCode::invalid_argument, "effort");
    // Refused before anything is read: writing the archive would replace the picture.
    if (same_existing_file(image_path, archive_path)) return status_error(ErrorCode::same_file, archive_path);
    return image_compress(archive_path, image_path, options);
}

Status decompress_image_file(const std::string& archive_path, const std::string& image_path) {
    return decompress_image_file(archive_path, image_path, Options{});
}

Status decompress_image_file(const std::string& archive_path, const std::string& image_path, const Options& options) {
    (void)options;
    // Tested before image_decompress is called, since writing the picture would replace the
    // archive being read. The message names the output path.
    if (same_existing_file(archive_path, image_path)) return status_error(ErrorCode::same_file, image_path);
    return image_decompress(archive_path, image_path);
}

Status compress_byte_file(const std::string& archive_path, const std::string& file_path) {
    return compress_byte_file(archive_path, file_path, Options{});
}

Status compress_byte_file(const std::string& archive_path, const std::string& file_path, const Options& options) {
    return byte_compress(archive_path, file_path, options.threads);
}

Status decompress_byte_file(const std::string& archive_path, const std::string& file_path) {
    return decompress_byte_file(archive_path, file_path, Options{});
}

Status decompress_byte_file(const std::string& archive_path, const std::string& file_path, const Options& options) {
    // As in compress_byte_file, the archive path comes first although it is the input here;
    // swapping the two would reverse source and target.
    return byte_decompress(archive_path, file_path, options.threads);
}

}  // namespace tilepress
