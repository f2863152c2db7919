// Image compression driver: tile coding, the reference chooser, the pixmap read row by row, the archive.
#include "image/image_compress.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "image/effort_search.hpp"
#include "image/image_archive.hpp"
#include "image/large_buffer.hpp"
#include "image/plane_coding.hpp"
#include "image/ppm.hpp"
#include "common/workers.hpp"
#include "predict/residual_pass.hpp"
#include "predict/weight_fit.hpp"

namespace tilepress::detail {

TileCodeResult code_tile(TileWork& work, const PixelRows& pixels, const TileRect& tile, uint8_t length_bits,
                         const SimdKernels& kernels, uint8_t* destination, size_t capacity, TileRecord& record,
                         size_t& used, EntropyEncodeCache* tables) {
    residual_pass(work, pixels, tile, kernels);
    const uint32_t length_limit = 1u << length_bits;
    used = 0;
    for (int c = 0; c < 3; ++c) {
        const uint32_t n = work.plane_bytes(c);
        // A coded block is shorter than its plane, so checking the plane length covers both.
        if (n >= length_limit) return TileCodeResult::length_overflow;
        record.planes[c] = code_plane(work.byte_plane(c), n, destination + used, capacity - used, tables);
        used += record.planes[c].payload_bytes();
    }
    std::memcpy(record.weights, work.model.weights, sizeof record.weights);
    return TileCodeResult::done;
}

TileCodeResult encode_tile(TileWork& work, const PixelRows& pixels, const TileRect& tile, uint8_t length_bits,
                           const SimdKernels& kernels, uint8_t* destination, size_t capacity, TileRecord& record,
                           size_t& used, EntropyEncodeCache* tables) {
    reset_tile(work, tile.pixels());
    fit_tile(work.model, pixels, tile, kernels);
    return code_tile(work, pixels, tile, length_bits, kernels, destination, capacity, record, used, tables);
}

namespace {

// The reference encoder as the loop's chooser: every tile on its own, so tiles are the jobs.
struct ReferenceChooser {
    static constexpr bool whole_rows = false;
    struct Worker {
        TileWork work;
        // The worker's entropy tables; without them (no memory) every table is built anew.
        std::unique_ptr<EntropyEncodeCache> tables;
    };
    bool prepare(Worker& worker, const TileGrid& grid) const {
        worker.tables.reset(new (std::nothrow) EntropyEncodeCache);
        return allocate_tile_work(worker.work, grid.largest_tile_pixels());
    }
    void begin_row(Worker&) const {}
    TileCodeResult code(Worker& worker, const PixelRows& rows, const TileRect& tile, uint8_t length_bits,
                        uint8_t* destination, size_t capacity, TileRecord& record, size_t& used) const {
        return encode_tile(worker.work, rows, tile, length_bits, simd_kernels(), destination, capacity, record, used,
                           worker.tables.get());
    }
};

RowInput row_input(const PictureSource& picture) {
    RowInput input;
    input.rows = picture.rows;
    input.slack_after_last_row = picture.slack_after_last_row;
    input.source = picture.source;
    return input;
}

// Only tiles of 16384 to 25000 pixels full of escapes can overflow 15-bit lengths (a plane holds
// at most 2n bytes); such tiles come only from pictures with an extent below about 400 pixels.
bool lengths_may_overflow(const TileGrid& grid) {
    return PLANE_ROOM_PER_PIXEL * grid.largest_tile_pixels() >= (uint64_t{1} << grid.length_bits);
}

// A run that may need the rows a second time (the restart with 128 x 80 tiles, or the several
// tile sizes that efforts 3 and 4 try) reads a source's picture whole first.
bool needs_whole_picture(const PictureSource& picture, const Options& options) {
    if (options.effort > EFFORT_REFERENCE && effort_plan(options.effort).trials > 1) return true;
    return lengths_may_overflow(choose_grid(picture.width, picture.height, TileChoice::by_rule));
}

// The source's rows into one buffer with the slack after the last row. False when the source
// stops (`failed` set) or the memory cannot be had.
bool read_whole_picture(const PictureSource& picture, Buffer<uint8_t>& pixels, bool& failed) {
    failed = false;
    const size_t row_bytes = 3 * static_cast<size_t>(picture.width);
    size_t bytes = 0;
    if (!checked_mul(row_bytes, picture.height, bytes) || !checked_add(bytes, READ_SLACK_BYTES, bytes) ||
        !allocate_large(pixels, bytes))
        return false;
    std::memset(pixels.data + bytes - READ_SLACK_BYTES, 0, READ_SLACK_BYTES);
    const uint32_t band = static_cast<uint32_t>(std::max<size_t>(1, (size_t{1} << 20) / std::max<size_t>(row_bytes, 1)));
    for (uint32_t y = 0; y < picture.height; y += band) {
        const uint32_t rows = std::min(band, picture.height - y);
        if (!picture.source->read(picture.source->context, y, rows, pixels.data + y * row_bytes, row_bytes)) {
            failed = true;
            return false;
        }
    }
    return true;
}

Status loop_status(LoopOutcome outcome, const PictureSource& picture, const std::string& name) {
    switch (outcome) {
        case LoopOutcome::done: return status_ok();
        case LoopOutcome::source_failed: return status_error(picture.source_error, name);
        case LoopOutcome::length_overflow:
        case LoopOutcome::out_of_memory: break;
    }
    return allocation_failure();
}

}  // namespace

Status encode_picture(const PictureSource& picture, const Options& options, EncodedImage& out, const std::string& name) {
    out = EncodedImage{};
    if (picture.width > static_cast<uint32_t>(LARGEST_IMAGE_EXTENT) || picture.height > static_cast<uint32_t>(LARGEST_IMAGE_EXTENT))
        return status_error(ErrorCode::image_too_large, name);
    if (picture.source != nullptr && picture.height > 0 && picture.width > 0 && needs_whole_picture(picture, options)) {
        Buffer<uint8_t> pixels;
        bool failed = false;
        if (!read_whole_picture(picture, pixels, failed))
            return failed ? status_error(picture.source_error, name) : allocation_failure();
        PictureSource whole = picture;
        whole.source = nullptr;
        whole.rows = PixelRows{pixels.data, 3 * static_cast<ptrdiff_t>(picture.width), 0};
        whole.slack_after_last_row = true;
        return encode_picture(whole, options, out, name);
    }
    const unsigned workers = worker_count(options.threads, UINT64_MAX);
    const RowInput input = row_input(picture);
    if (options.effort > EFFORT_REFERENCE) {
        const LoopOutcome outcome = compress_searched(out, picture.width, picture.height, input, effort_plan(options.effort), workers);
        if (outcome != LoopOutcome::done) return loop_status(outcome, picture, name);
    } else {
        ReferenceChooser chooser;
        LoopOutcome outcome =
            code_tile_rows(choose_grid(picture.width, picture.height, TileChoice::by_rule), input, workers, chooser, out);
        // With 128 x 80 tiles every plane (at most 20480 bytes) fits 15-bit lengths.
        if (outcome == LoopOutcome::length_overflow)
            outcome = code_tile_rows(choose_grid(picture.width, picture.height, TileChoice::base), input, workers, chooser, out);
        if (outcome != LoopOutcome::done) return loop_status(outcome, picture, name);
    }
    // The archive's payload length field has 32 bits.
    if (out.payload.size > UINT32_MAX) return status_error(ErrorCode::image_too_large, name);
    return status_ok();
}

namespace {

PictureSource image_source(const Image& image) {
    PictureSource source;
    source.width = static_cast<uint32_t>(image.width);
    source.height = static_cast<uint32_t>(image.height);
    source.rows = PixelRows{image.pixels.data, 3 * static_cast<ptrdiff_t>(image.width), 0};
    source.slack_after_last_row = true;
    return source;
}

// Pixmap rows straight from the file.
struct PixmapRows {
    std::FILE* file = nullptr;
    uint32_t width = 0;
};

bool read_pixmap_rows(void* context, uint32_t, uint32_t count, uint8_t* rgb, size_t stride) {
    const PixmapRows& pixmap = *static_cast<const PixmapRows*>(context);
    const size_t row_bytes = 3 * static_cast<size_t>(pixmap.width);
    if (stride == row_bytes) return std::fread(rgb, row_bytes, count, pixmap.file) == count;
    for (uint32_t i = 0; i < count; ++i)
        if (std::fread(rgb + i * stride, 1, row_bytes, pixmap.file) != row_bytes) return false;
    return true;
}

Options reference_options() {
    Options reference;
    reference.effort = EFFORT_REFERENCE;
    return reference;
}

}  // namespace

Status image_compress_memory(const Image& image, std::vector<uint8_t>& archive, const std::string& name) {
    return image_compress_memory(image, archive, name, reference_options());
}

Status image_compress_memory(const Image& image, std::vector<uint8_t>& archive, const std::string& name,
                             const Options& options) {
    if (image.width > LARGEST_IMAGE_EXTENT || image.height > LARGEST_IMAGE_EXTENT)
        return status_error(ErrorCode::image_too_large, name);
    EncodedImage encoded;
    Status status = encode_picture(image_source(image), options, encoded, name);
    if (!status.ok) return status;
    encoded_archive_bytes(encoded, archive);
    return status_ok();
}

Status image_compress(const std::string& archive_path, const std::string& image_path) {
    return image_compress(archive_path, image_path, reference_options());
}

Status image_compress(const std::string& archive_path, const std::string& image_path, const Options& options) {
    Image image;
    std::FILE* file = nullptr;
    int64_t known_size = -1;
    Status status = open_ppm(file, known_size, image_path);
    if (!status.ok) return status;
    // The header only: the rows are read into the loop's window while earlier ones are coded.
    status = read_ppm_head(image, file, image_path, known_size, false);
    if (!status.ok) {
        std::fclose(file);
        return status;
    }
    PixmapRows pixmap{file, static_cast<uint32_t>(image.width)};
    const RowSource rows{read_pixmap_rows, &pixmap};
    PictureSource source;
    source.width = static_cast<uint32_t>(image.width);
    source.height = static_cast<uint32_t>(image.height);
    source.source = &rows;
    EncodedImage encoded;
    status = encode_picture(source, options, encoded, image_path);
    std::fclose(file);
    if (!status.ok) return status;
    return write_image_archive(encoded_archive_parts(encoded), archive_path);
}

}  // namespace tilepress::detail
