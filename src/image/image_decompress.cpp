// Image decompression driver: per tile the planes, residuals and pixels; the wavefront of the
// workers; the output pixmap.
#include "image/image_decompress.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "image/large_buffer.hpp"
#include "image/plane_coding.hpp"
#include "image/ppm.hpp"
#include "image/workers.hpp"
#include "predict/predictors.hpp"
#include "predict/residual_symbols.hpp"

namespace tilepress::detail {

namespace {

// Restores the three planes of a tile from its record and unpacks them into residuals, with the
// weights in work.model. False for any inconsistency.
bool decode_tile_planes(TileWork& work, const TilePlacement& placement, const ArchiveContents& contents,
                        const TileRect& tile, const SimdKernels& kernels, EntropyDecodeCache* tables) {
    const uint32_t n = tile.pixels();
    reset_tile(work, n);
    const uint32_t room = static_cast<uint32_t>(work.plane_stride);  // 2n: a plane's largest size
    size_t offset = placement.payload_offset;
    for (int c = 0; c < 3; ++c) {
        const PlaneRecord& plane = placement.record.planes[c];
        const uint32_t length = decode_plane(plane, contents.payload + offset, work.byte_plane(c), room,
                                             tables);
        offset += plane.payload_bytes();
        if (length < n) return false;  // every pixel needs its byte (0: the plane did not decode)
        work.plane_length[c] = static_cast<int32_t>(length);
        if (!unpack_plane(work, c, kernels)) return false;
    }
    std::memcpy(work.model.weights, placement.record.weights, sizeof work.model.weights);
    return true;
}

// Tiles in wavefront order: anti-diagonal by anti-diagonal (column + row), top to bottom within
// one. Both neighbours a tile waits for come earlier in this order.
std::vector<uint32_t> wavefront_order(const TileGrid& grid) {
    std::vector<uint32_t> order;
    order.reserve(static_cast<size_t>(grid.tiles()));
    for (uint32_t d = 0; d + 1 < grid.columns + grid.rows; ++d) {
        const uint32_t first_row = d >= grid.columns ? d - grid.columns + 1 : 0;
        for (uint32_t row = first_row; row <= d && row < grid.rows; ++row)
            order.push_back(row * grid.columns + (d - row));
    }
    return order;
}

// Tile states of the wavefront.
constexpr uint8_t TILE_PENDING = 0;
constexpr uint8_t TILE_DONE = 1;
constexpr uint8_t TILE_FAILED = 2;

}  // namespace

Status decode_picture(const ArchiveContents& contents, const PixelRowsOut& out, unsigned threads,
                      const std::string& name) {
    const TileGrid& grid = contents.grid;
    const uint64_t tiles = grid.tiles();
    const unsigned workers = worker_count(threads, tiles);
    const SimdKernels& kernels = simd_kernels();

    if (workers == 1) {
        TileWork work;
        if (!allocate_tile_work(work, grid.largest_tile_pixels())) return allocation_failure();
        // The entropy tables kept from tile to tile; without them (no memory) each is built anew.
        const std::unique_ptr<EntropyDecodeCache> tables(new (std::nothrow) EntropyDecodeCache);
        for (uint64_t i = 0; i < tiles; ++i) {
            const TileRect tile = grid.tile_at(i);
            if (!decode_tile_planes(work, contents.tiles[static_cast<size_t>(i)], contents, tile, kernels, tables.get()))
                return damaged_archive(name);
            decode_tile(out, work, tile, kernels);
        }
        return status_ok();
    }

    const std::vector<uint32_t> order = wavefront_order(grid);
    std::unique_ptr<std::atomic<uint8_t>[]> state(new std::atomic<uint8_t>[static_cast<size_t>(tiles)]);
    for (uint64_t i = 0; i < tiles; ++i) state[i].store(TILE_PENDING, std::memory_order_relaxed);
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> no_memory{false};

    // Waits until tile `index` is rebuilt; false when it failed (and so will everything after it).
    const auto wait_for = [&](uint64_t index) {
        std::atomic<uint8_t>& s = state[index];
        uint8_t value = s.load(std::memory_order_acquire);
        while (value == TILE_PENDING) {
            s.wait(TILE_PENDING, std::memory_order_acquire);
            value = s.load(std::memory_order_acquire);
        }
        return value == TILE_DONE;
    };
    const auto finish = [&](uint64_t index, uint8_t value) {
        state[index].store(value, std::memory_order_release);
        state[index].notify_all();
    };

    run_workers(workers, [&](unsigned) {
        TileWork work;
        const bool have_work = allocate_tile_work(work, grid.largest_tile_pixels());
        const std::unique_ptr<EntropyDecodeCache> tables(new (std::nothrow) EntropyDecodeCache);
        if (!have_work) no_memory.store(true);
        for (;;) {
            // Every tile taken is finished (done or failed), so that nothing waits for ever.
            if (!have_work) return;
            const uint64_t at = next.fetch_add(1, std::memory_order_relaxed);
            if (at >= tiles) return;
            const uint32_t index = order[static_cast<size_t>(at)];
            const uint32_t column = index % grid.columns;
            const uint32_t row = index / grid.columns;
            const TileRect tile = grid.tile(column, row);
            bool ok = !failed.load(std::memory_order_relaxed) &&
                      decode_tile_planes(work, contents.tiles[index], contents, tile, kernels, tables.get());
            if (ok && row > 0) ok = wait_for(index - grid.columns);
            if (ok && column > 0) ok = wait_for(index - 1);
            if (ok) decode_tile(out, work, tile, kernels);
            if (!ok) failed.store(true);
            finish(index, ok ? TILE_DONE : TILE_FAILED);
        }
    });
    if (failed.load()) return damaged_archive(name);
    if (no_memory.load()) {
        // A worker without scratch took no tile; the others finished them all.
        if (next.load() < tiles) return allocation_failure();
    }
    return status_ok();
}

Status image_decompress_memory(const uint8_t* archive, size_t size, Image& out, const std::string& name,
                               unsigned threads) {
    out = Image{};
    ArchiveContents contents;
    Status status = read_image_archive_memory(contents, archive, size, name);
    if (!status.ok) return status;
    const TileGrid& grid = contents.grid;
    size_t pixel_count = 0;
    size_t bytes = 0;
    Image image;
    if (!checked_mul(grid.width, grid.height, pixel_count) || !checked_add(pixel_count, IMAGE_SPARE_PIXELS, pixel_count) ||
        !checked_mul(pixel_count, 3, bytes) || !allocate_large(image.pixels, bytes))
        return allocation_failure();
    status = decode_picture(contents, PixelRowsOut{image.pixels.data, 3 * static_cast<ptrdiff_t>(grid.width)}, threads, name);
    if (!status.ok) return status;
    image.width = static_cast<int32_t>(grid.width);
    image.height = static_cast<int32_t>(grid.height);
    out = std::move(image);
    return status_ok();
}

Status image_decompress(const std::string& archive_path, const std::string& image_path, unsigned threads) {
    Buffer<uint8_t> bytes;
    size_t size = 0;
    Status status = read_archive_file(archive_path, bytes, size);
    if (!status.ok) return status;
    Image image;
    status = image_decompress_memory(bytes.data, size, image, archive_path, threads);
    if (!status.ok) return status;
    bytes.release();
    return write_ppm(image, image_path);
}

}  // namespace tilepress::detail
