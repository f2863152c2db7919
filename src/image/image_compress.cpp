// Image compression driver: tile coding, the workers' tile loop, and the archive.
#include "image/image_compress.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <memory>
#include <new>

#include "image/effort_search.hpp"
#include "image/image_archive.hpp"
#include "image/large_buffer.hpp"
#include "image/plane_coding.hpp"
#include "image/ppm.hpp"
#include "image/workers.hpp"
#include "predict/residual_pass.hpp"
#include "predict/weight_fit.hpp"

namespace tilepress::detail {

bool arena_reserve(PayloadArena& arena, size_t room) {
    if (arena.bytes.count - arena.size >= room) return true;
    size_t wanted = 0;
    if (!checked_add(arena.size, room, wanted)) return false;
    wanted = std::max(wanted, arena.bytes.count + arena.bytes.count / 2);
    Buffer<uint8_t> larger;
    if (!allocate_large(larger, wanted)) return false;
    if (arena.size > 0) std::memcpy(larger.data, arena.bytes.data, arena.size);
    arena.bytes = std::move(larger);
    return true;
}

TileCodeResult code_tile(TileWork& work, const PixelRows& pixels, const TileRect& tile, uint8_t length_bits,
                         const SimdKernels& kernels, PayloadArena& out, TileRecord& record, EntropyEncodeCache* tables) {
    residual_pass(work, pixels, tile, kernels);
    const uint32_t length_limit = 1u << length_bits;
    for (int c = 0; c < 3; ++c) {
        const uint32_t n = work.plane_bytes(c);
        // A coded block is shorter than its plane, so checking the plane length covers both.
        if (n >= length_limit) return TileCodeResult::length_overflow;
        if (!arena_reserve(out, plane_payload_bound(n))) return TileCodeResult::out_of_memory;
        record.planes[c] = code_plane(work.byte_plane(c), n, out.bytes.data + out.size, out.bytes.count - out.size,
                                      tables);
        out.size += record.planes[c].payload_bytes();
    }
    std::memcpy(record.weights, work.model.weights, sizeof record.weights);
    return TileCodeResult::done;
}

TileCodeResult encode_tile(TileWork& work, const PixelRows& pixels, const TileRect& tile, uint8_t length_bits,
                           const SimdKernels& kernels, PayloadArena& out, TileRecord& record, EntropyEncodeCache* tables) {
    reset_tile(work, tile.pixels());
    fit_tile(work.model, pixels, tile, kernels);
    return code_tile(work, pixels, tile, length_bits, kernels, out, record, tables);
}

namespace {

// The last rows of a picture without slack after it: the vector loops' reads past a row's end
// would leave the caller's buffer there, so the tiles of those rows (and the row above them) are
// read from a copy with slack.
struct TailCopy {
    Buffer<uint8_t> bytes;
    PixelRows rows;
    uint32_t first_tile_row = UINT32_MAX;  // tiles of this row of tiles and below read `rows`
};

bool make_tail_copy(const PictureSource& picture, const TileGrid& grid, TailCopy& tail) {
    tail = TailCopy{};
    if (picture.slack_after_last_row || grid.tiles() == 0) return true;
    // Row y may be read in place when at least READ_SLACK_BYTES of the picture follow its end.
    const uint64_t stride = static_cast<uint64_t>(picture.rows.stride);
    const uint64_t rows_needed = (READ_SLACK_BYTES + stride - 1) / stride;
    const uint32_t first_unsafe = picture.height > rows_needed ? picture.height - static_cast<uint32_t>(rows_needed) : 0;
    tail.first_tile_row = first_unsafe / grid.tile_height;
    const uint32_t top = tail.first_tile_row * grid.tile_height;
    const uint32_t from = top > 0 ? top - 1 : 0;  // the row above the tiles, which they read
    const size_t row_bytes = 3 * static_cast<size_t>(picture.width);
    const size_t rows = picture.height - from;
    if (!tail.bytes.allocate_zeroed(rows * row_bytes + READ_SLACK_BYTES)) return false;
    for (size_t r = 0; r < rows; ++r)
        std::memcpy(tail.bytes.data + r * row_bytes, picture.rows.row(from + static_cast<uint32_t>(r)), row_bytes);
    tail.rows = PixelRows{tail.bytes.data, static_cast<ptrdiff_t>(row_bytes), from};
    return true;
}

// What a worker leaves for the assembly: per tile its record, and where its payload lies.
struct CodedTile {
    TileRecord record;
    uint32_t worker = 0;
    size_t offset = 0;  // in the worker's arena
};

enum class Outcome : int { done = 0, length_overflow = 1, out_of_memory = 2 };

// Codes every tile of `grid`; the side stream and the payload go into `out`.
Outcome encode_grid(const PictureSource& picture, const TileGrid& grid, unsigned threads, EncodedImage& out) {
    const uint64_t tiles = grid.tiles();
    TailCopy tail;
    if (!make_tail_copy(picture, grid, tail)) return Outcome::out_of_memory;
    const unsigned workers = worker_count(threads, tiles);
    const SimdKernels& kernels = simd_kernels();

    std::vector<CodedTile> coded(static_cast<size_t>(tiles));
    std::vector<PayloadArena> arenas(workers);
    std::atomic<uint64_t> next{0};
    std::atomic<int> stop{0};
    // 3.6 bytes per pixel in all; an arena grows in the rare case that its planes need more.
    const size_t pixels = static_cast<size_t>(grid.width) * grid.height;
    const size_t share = pixels * 18 / 5 / workers + plane_payload_bound(static_cast<uint32_t>(2 * grid.largest_tile_pixels()));

    run_workers(workers, [&](unsigned w) {
        TileWork work;
        // The worker's entropy tables; without them (no memory) every table is built anew.
        const std::unique_ptr<EntropyEncodeCache> tables(new (std::nothrow) EntropyEncodeCache);
        PayloadArena& arena = arenas[w];
        if (!allocate_tile_work(work, grid.largest_tile_pixels()) || !allocate_large(arena.bytes, share)) {
            stop.store(static_cast<int>(Outcome::out_of_memory));
            return;
        }
        for (;;) {
            if (stop.load(std::memory_order_relaxed) != 0) return;
            const uint64_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= tiles) return;
            const uint32_t column = static_cast<uint32_t>(index % grid.columns);
            const uint32_t row = static_cast<uint32_t>(index / grid.columns);
            const PixelRows& rows = row >= tail.first_tile_row ? tail.rows : picture.rows;
            if (picture.rows_ready != nullptr) {
                // Its rows, and the row below, which the vector loads reach into.
                const uint32_t needed = std::min(picture.height, (row + 1) * grid.tile_height + 1);
                uint32_t ready = picture.rows_ready->load(std::memory_order_acquire);
                while (ready < needed) {
                    picture.rows_ready->wait(ready, std::memory_order_acquire);
                    ready = picture.rows_ready->load(std::memory_order_acquire);
                }
            }
            CodedTile& tile = coded[static_cast<size_t>(index)];
            tile.worker = w;
            tile.offset = arena.size;
            const TileCodeResult result =
                encode_tile(work, rows, grid.tile(column, row), grid.length_bits, kernels, arena, tile.record, tables.get());
            if (result != TileCodeResult::done) {
                const int outcome = static_cast<int>(result == TileCodeResult::length_overflow ? Outcome::length_overflow
                                                                                             : Outcome::out_of_memory);
                int expected = 0;
                stop.compare_exchange_strong(expected, outcome);
                return;
            }
        }
    });
    if (stop.load() != 0) return static_cast<Outcome>(stop.load());

    // The side stream: at most 15 words per tile record.
    size_t side_words = 0;
    if (!checked_mul(static_cast<size_t>(tiles), 15, side_words) || !out.side_words.allocate(side_words + 1))
        return Outcome::out_of_memory;
    BitWriter16 side;
    side.attach(out.side_words.data);
    for (const CodedTile& tile : coded) write_tile_record(side, tile.record, grid.length_bits);
    side.flush();
    out.side_size = side.byte_size();

    if (workers == 1) {
        // One worker coded the tiles in order: its arena is the payload.
        out.payload = std::move(arenas[0].bytes);
        out.payload_size = arenas[0].size;
    } else {
        // The tiles' bytes in tile order, as runs of the arenas (a worker's consecutive tiles
        // often lie one after the other in its arena).
        size_t total = 0;
        for (const CodedTile& tile : coded) {
            size_t bytes = 0;
            for (const PlaneRecord& plane : tile.record.planes) bytes += plane.payload_bytes();
            if (bytes == 0) continue;
            const uint8_t* at = arenas[tile.worker].bytes.data + tile.offset;
            if (!out.pieces.empty() && out.pieces.back().data + out.pieces.back().size == at) {
                out.pieces.back().size += bytes;
            } else {
                out.pieces.push_back(PayloadPiece{at, bytes});
            }
            total += bytes;
        }
        out.payload_size = total;
        out.arenas = std::move(arenas);
    }
    out.grid = grid;
    return Outcome::done;
}

}  // namespace

namespace {

// The search of the higher effort levels reads every row with its slack; a caller's buffer
// without slack is copied for it (the search costs far more than the copy).
Status search_picture(const PictureSource& picture, const Options& options, EncodedImage& out) {
    const unsigned workers = worker_count(options.threads, UINT64_MAX);
    const EffortPlan plan = effort_plan(options.effort);
    if (picture.slack_after_last_row) return compress_searched(out, picture, plan, workers);
    const size_t row_bytes = 3 * static_cast<size_t>(picture.width);
    size_t bytes = 0;
    Buffer<uint8_t> copy;
    if (!checked_mul(row_bytes, picture.height, bytes) || !checked_add(bytes, READ_SLACK_BYTES, bytes) ||
        !allocate_large(copy, bytes))
        return allocation_failure();
    for (uint32_t y = 0; y < picture.height; ++y) std::memcpy(copy.data + y * row_bytes, picture.rows.row(y), row_bytes);
    std::memset(copy.data + row_bytes * picture.height, 0, READ_SLACK_BYTES);
    PictureSource copied = picture;
    copied.rows = PixelRows{copy.data, static_cast<ptrdiff_t>(row_bytes), 0};
    copied.slack_after_last_row = true;
    return compress_searched(out, copied, plan, workers);
}

}  // namespace

Status encode_picture(const PictureSource& picture, const Options& options, EncodedImage& out, const std::string& name) {
    out = EncodedImage{};
    if (picture.width > static_cast<uint32_t>(LARGEST_IMAGE_EXTENT) || picture.height > static_cast<uint32_t>(LARGEST_IMAGE_EXTENT))
        return status_error(ErrorCode::image_too_large, name);
    if (options.effort > EFFORT_REFERENCE) {
        const Status searched = search_picture(picture, options, out);
        if (!searched.ok) return searched;
        if (out.payload_size > UINT32_MAX) return status_error(ErrorCode::image_too_large, name);
        return status_ok();
    }
    const unsigned threads = options.threads;
    Outcome outcome = encode_grid(picture, choose_grid(picture.width, picture.height, TileChoice::by_rule), threads, out);
    // Only tiles of 16384 to 25000 pixels full of escapes can overflow 15-bit lengths; with
    // 128 x 80 tiles every plane (at most 20480 bytes) fits.
    if (outcome == Outcome::length_overflow) {
        out = EncodedImage{};
        outcome = encode_grid(picture, choose_grid(picture.width, picture.height, TileChoice::base), threads, out);
    }
    if (outcome != Outcome::done) return allocation_failure();
    // The archive's payload length field has 32 bits.
    if (out.payload_size > UINT32_MAX) return status_error(ErrorCode::image_too_large, name);
    return status_ok();
}

namespace {

}  // namespace

ArchiveParts encoded_archive_parts(const EncodedImage& encoded) {
    ArchiveParts parts;
    parts.width = encoded.grid.width;
    parts.height = encoded.grid.height;
    parts.tile_width = encoded.grid.tile_width;
    parts.tile_height = encoded.grid.tile_height;
    parts.side = reinterpret_cast<const uint8_t*>(encoded.side_words.data);
    parts.side_size = encoded.side_size;
    parts.payload = encoded.payload.data;
    parts.payload_size = static_cast<uint32_t>(encoded.payload_size);
    if (!encoded.pieces.empty()) {
        parts.pieces = encoded.pieces.data();
        parts.piece_count = encoded.pieces.size();
    }
    return parts;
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

}  // namespace

void encoded_archive_bytes(const EncodedImage& encoded, std::vector<uint8_t>& archive) {
    image_archive_bytes(encoded_archive_parts(encoded), archive);
}

namespace {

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
    status = read_ppm_head(image, file, image_path, known_size);
    if (!status.ok) {
        std::fclose(file);
        return status;
    }
    EncodedImage encoded;
    const uint32_t height = static_cast<uint32_t>(image.height);
    if (options.effort > EFFORT_REFERENCE || worker_count(options.threads, 2) == 1 || height == 0) {
        const bool read = read_ppm_rows(image, file, 0, height);
        std::fclose(file);
        if (!read) return status_error(ErrorCode::image_damaged, image_path);
        status = encode_picture(image_source(image), options, encoded, image_path);
    } else {
        // Several workers: the rows are read a band at a time on a thread of their own while the
        // workers code the tiles whose rows have arrived.
        std::atomic<uint32_t> rows_ready{0};
        bool read = true;
        std::thread reader([&] {
            const size_t row_bytes = 3 * static_cast<size_t>(image.width);
            const uint32_t band = static_cast<uint32_t>(std::max<size_t>(1, (size_t{1} << 20) / std::max<size_t>(row_bytes, 1)));
            for (uint32_t y = 0; y < height; y += band) {
                const uint32_t rows = std::min(band, height - y);
                if (!read_ppm_rows(image, file, y, rows)) {
                    // The rows that did not come are zeroed, so the workers finish on defined
                    // bytes; the result is then refused.
                    std::memset(image.pixels.data + y * row_bytes, 0, (height - y) * row_bytes);
                    read = false;
                    break;
                }
                rows_ready.store(y + rows, std::memory_order_release);
                rows_ready.notify_all();
            }
            rows_ready.store(height, std::memory_order_release);
            rows_ready.notify_all();
        });
        PictureSource source = image_source(image);
        source.rows_ready = &rows_ready;
        status = encode_picture(source, options, encoded, image_path);
        reader.join();
        std::fclose(file);
        if (!read) return status_error(ErrorCode::image_damaged, image_path);
    }
    if (!status.ok) return status;
    image.pixels.release();
    return write_image_archive(encoded_archive_parts(encoded), archive_path);
}

}  // namespace tilepress::detail
