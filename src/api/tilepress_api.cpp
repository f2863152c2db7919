// The public library interface: thin wrappers over the image and byte codecs.
#include "tilepress/tilepress.h"

#include <cstdint>
#include <cstring>

#include "common/buffer.hpp"
#include "bytes/byte_archive.hpp"
#include "image/effort_search.hpp"
#include "image/image.hpp"
#include "image/image_archive.hpp"
#include "image/image_compress.hpp"
#include "image/image_decompress.hpp"
#include "common/output_file.hpp"
#include "common/restore_limits.hpp"
#include "common/status.hpp"

namespace tilepress {

using namespace detail;

namespace {

// Strides beyond this are refused: the kernels step between rows with 32-bit offsets.
constexpr size_t LARGEST_STRIDE = INT32_MAX;

// Both ends of the range count as valid. The image compressors below ask this before they look at
// the pixels or the paths; byte mode passes on only the thread count, so it has no use for it.
bool effort_in_range(const Options& options) {
    return options.effort >= EFFORT_REFERENCE && options.effort <= EFFORT_TOP;
}

}  // namespace

Status compress_image(const uint8_t* rgb, int32_t width, int32_t height, std::vector<uint8_t>& archive,
                      const std::string& name) {
    return compress_image(rgb, width, height, archive, name, Options{});
}

// Packed rows are the strided case with no gap between them: a picture 640 pixels wide gets a
// stride of 3 * 640 = 1920 bytes. A negative width is turned into stride 0 rather than cast, which
// would wrap to a huge size_t; the strided function then refuses it as image_size.
Status compress_image(const uint8_t* rgb, int32_t width, int32_t height, std::vector<uint8_t>& archive,
                      const std::string& name, const Options& options) {
    return compress_image_strided(rgb, width, height, 3 * static_cast<size_t>(width < 0 ? 0 : width), archive, name,
                                  options);
}

Status compress_image_strided(const uint8_t* rgb, int32_t width, int32_t height, size_t stride,
                              std::vector<uint8_t>& archive, const std::string& name, const Options& options) {
    // Cleared before the first check and filled only after the encoder succeeds, so each failure
    // returns an empty archive. For the same reason rgb must not point into this vector.
    archive.clear();
    if (!effort_in_range(options)) return status_error(ErrorCode::invalid_argument, "effort");
    // Only a width of zero or more is tested, because a negative one would wrap in the cast; it
    // falls through to the image_size error below. For width 100 a stride of 300 is accepted and
    // 299 is refused.
    if (width >= 0 && (stride < 3 * static_cast<size_t>(width) || stride > LARGEST_STRIDE))
        return status_error(ErrorCode::invalid_argument, "stride");
    // Zero is let through for either side. Negative values have to be gone before the casts to
    // uint32_t further down, which would turn them into very large sizes.
    if (width < 0 || height < 0) return status_error(ErrorCode::image_size, name);
    if (width > LARGEST_IMAGE_EXTENT || height > LARGEST_IMAGE_EXTENT) return status_error(ErrorCode::image_too_large, name);
    // The caller's rows are read in place; the encoder copies only the last rows, whose vector
    // reads would run past the end of the buffer.
    PictureSource source;
    // The cast to a signed stride cannot change the value, since anything above LARGEST_STRIDE was
    // refused above.
    source.rows = PixelRows{rgb, static_cast<ptrdiff_t>(stride), 0};
    source.width = static_cast<uint32_t>(width);
    source.height = static_cast<uint32_t>(height);
    source.slack_after_last_row = false;
    EncodedImage encoded;
    Status status = encode_picture(source, options, encoded, name);
    if (!status.ok) return status;
    encoded_archive_bytes(encoded, archive);
    return status;
}

// The same path as the strided call, with the pixels coming from the caller's read callback
// instead of a buffer, so there is no stride to check. A missing callback is refused before the
// size is looked at.
Status compress_image_rows(int32_t width, int32_t height, const RowSource& source, std::vector<uint8_t>& archive,
                           const std::string& name, const Options& options) {
    archive.clear();
    if (!effort_in_range(options)) return status_error(ErrorCode::invalid_argument, "effort");
    if (source.read == nullptr) return status_error(ErrorCode::invalid_argument, "source");
    if (width < 0 || height < 0) return status_error(ErrorCode::image_size, name);
    if (width > LARGEST_IMAGE_EXTENT || height > LARGEST_IMAGE_EXTENT) return status_error(ErrorCode::image_too_large, name);
    PictureSource picture;
    picture.width = static_cast<uint32_t>(width);
    picture.height = static_cast<uint32_t>(height);
    // Only the address is kept, so the caller's RowSource has to stay valid until encode_picture
    // returns.
    picture.source = &source;
    picture.source_error = ErrorCode::read_failed;
    EncodedImage encoded;
    Status status = encode_picture(picture, options, encoded, name);
    if (!status.ok) return status;
    encoded_archive_bytes(encoded, archive);
    return status;
}

// No buffer for the whole picture is allocated here: the decoder is given the sink directly. The
// sink is checked first, so a missing callback is reported even when the archive is damaged too.
Status decompress_image_rows(const uint8_t* archive, size_t size, const RowSink& sink, const std::string& name,
                             const Options& options) {
    if (sink.write == nullptr) return status_error(ErrorCode::invalid_argument, "sink");
    ArchiveContents contents;
    Status status = read_image_archive_memory(contents, archive, size, name);
    if (!status.ok) return status;
    status = check_picture_limits(contents.grid.width, contents.grid.height, options, name);
    if (!status.ok) return status;
    return decode_picture_rows(contents, sink, options.threads, name);
}

Status decompress_image(const uint8_t* archive, size_t size, Picture& picture, const std::string& name) {
    return decompress_image(archive, size, picture, name, Options{});
}

// The picture is reset first and filled in only after decoding has succeeded, so an error leaves
// it empty, never half restored.
Status decompress_image(const uint8_t* archive, size_t size, Picture& picture, const std::string& name,
                        const Options& options) {
    picture = Picture{};
    ArchiveContents contents;
    Status status = read_image_archive_memory(contents, archive, size, name);
    if (!status.ok) return status;
    const TileGrid& grid = contents.grid;
    // The width and height come from the archive, so the limits must be applied before they decide
    // how much memory is allocated.
    status = check_picture_limits(grid.width, grid.height, options, name);
    if (!status.ok) return status;
    // The cast makes the whole product size_t arithmetic; 4000 by 3000 pixels, for example, take
    // 36000000 bytes.
    std::vector<uint8_t> rgb(3 * static_cast<size_t>(grid.width) * grid.height);
    status = decode_picture(contents, PixelRowsOut{rgb.data(), 3 * static_cast<ptrdiff_t>(grid.width)}, options.threads,
                            name);
    if (!status.ok) return status;
    picture.width = static_cast<int32_t>(grid.width);
    picture.height = static_cast<int32_t>(grid.height);
    picture.rgb = std::move(rgb);
    return status;
}

// Decodes straight into the caller's memory, so the stride and capacity are checked before the
// first write. If decoding itself fails, the buffer may already have been changed.
Status decompress_image_strided(const uint8_t* archive, size_t size, uint8_t* rgb, size_t stride, size_t capacity,
                                const std::string& name, const Options& options) {
    ArchiveContents contents;
    Status status = read_image_archive_memory(contents, archive, size, name);
    if (!status.ok) return status;
    const TileGrid& grid = contents.grid;
    status = check_picture_limits(grid.width, grid.height, options, name);
    if (!status.ok) return status;
    const size_t row = 3 * static_cast<size_t>(grid.width);
    if (stride < row || stride > LARGEST_STRIDE) return status_error(ErrorCode::invalid_argument, "buffer too small");
    // The last row needs only its own bytes, not a full stride. With width 10, height 4 and stride
    // 32, a row is 30 bytes and 3 * 32 + 30 = 126 are needed: capacity 126 gives 96 / 32 = 3 and
    // passes, 125 gives 2 and is refused. Dividing avoids a product that could overflow, and
    // testing capacity < row first keeps the subtraction from wrapping. Empty pictures skip the
    // test, as height - 1 would wrap or the stride could be 0.
    if (grid.height > 0 && grid.width > 0 && (capacity < row || static_cast<size_t>(grid.height - 1) > (capacity - row) / stride))
        return status_error(ErrorCode::invalid_argument, "buffer too small");
    // Rebuilt in place: the reconstruction writes only inside the tiles and reads only pixels it
    // has already written.
    return decode_picture(contents, PixelRowsOut{rgb, static_cast<ptrdiff_t>(stride)}, options.threads, name);
}

Status image_info(const uint8_t* archive, size_t size, ImageInfo& info, const std::string& name) {
    return image_archive_info(archive, size, info, name);
}

Status compress_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& archive) {
    return compress_bytes(data, size, archive, Options{});
}

Status compress_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& archive, const Options& options) {
    Status status = byte_compress_memory(data, size, archive, options.threads);
    // The coder appends each batch as it is done, so a failure midway would otherwise leave the
    // start of an archive behind.
    if (!status.ok) archive.clear();
    return status;
}

Status decompress_bytes(const uint8_t* archive, size_t size, std::vector<uint8_t>& data, const std::string& name) {
    return decompress_bytes(archive, size, data, name, Options{});
}

// Unlike compress_bytes, a failure does not empty the result: after damage, data still holds what
// the complete records before it restored to. An archive of size 0 is not counted as damaged.
Status decompress_bytes(const uint8_t* archive, size_t size, std::vector<uint8_t>& data, const std::string& name,
                        const Options& options) {
    return byte_decompress_memory(archive, size, data, name, options.threads);
}

// The in-memory overload without Options takes the default effort instead, so the two need not
// encode alike.
Status compress_image_file(const std::string& archive_path, const std::string& image_path) {
    // The four-argument command's operation: the reference encoder, whatever Options defaults to.
    Options reference;
    reference.effort = EFFORT_REFERENCE;
    return compress_image_file(archive_path, image_path, reference);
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
    // The archive is the input here, so the roles are swapped; as in compression, the path named
    // in the error is the one that would be overwritten.
    if (same_existing_file(archive_path, image_path)) return status_error(ErrorCode::same_file, image_path);
    return image_decompress(archive_path, image_path, options.threads);
}

Status compress_byte_file(const std::string& archive_path, const std::string& file_path) {
    return compress_byte_file(archive_path, file_path, Options{});
}

// The test for input and output being the same file is made inside byte_compress, on the opened
// input and before the archive is opened for writing.
Status compress_byte_file(const std::string& archive_path, const std::string& file_path, const Options& options) {
    return byte_compress(archive_path, file_path, options.threads);
}

Status decompress_byte_file(const std::string& archive_path, const std::string& file_path) {
    return decompress_byte_file(archive_path, file_path, Options{});
}

// An error does not mean there is no output file. If the third record is cut, the file keeps what
// the first two restored to and archive_damaged is returned; after a failed write the output is
// discarded.
Status decompress_byte_file(const std::string& archive_path, const std::string& file_path, const Options& options) {
    return byte_decompress(archive_path, file_path, options.threads);
}

}  // namespace tilepress
