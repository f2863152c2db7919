// Image decompression driver: per tile the planes, residuals and pixels; the wavefront of the
// workers; the output pixmap.
#include "image/image_decompress.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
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
    const uint8_t* payloads[3];
    uint8_t* const planes[3] = {work.byte_plane(0), work.byte_plane(1), work.byte_plane(2)};
    size_t offset = placement.payload_offset;
    for (int c = 0; c < 3; ++c) {
        payloads[c] = contents.payload + offset;
        offset += placement.record.planes[c].payload_bytes();
    }
    uint32_t lengths[3];
    decode_tile_planes_into(placement.record.planes, payloads, planes, room, tables, lengths);
    for (int c = 0; c < 3; ++c) {
        if (lengths[c] < n) return false;  // every pixel needs its byte (0: the plane did not decode)
        work.plane_length[c] = static_cast<int32_t>(lengths[c]);
        if (!unpack_plane(work, c, kernels)) return false;
    }
    std::memcpy(work.model.weights, placement.record.weights, sizeof work.model.weights);
    return true;
}

// Waits until more than `column` tiles of a row are done (or the row is abandoned) and returns
// the row's progress. It checks in a loop for a while, giving up the core at each turn, since
// the tile above is usually done within a tile's time; then it sleeps until the row reports.
// (On a loaded machine a sleeping thread can take milliseconds to run again.)
uint32_t wait_for_tile(const std::atomic<uint32_t>& row, uint32_t column) {
    uint32_t done = row.load(std::memory_order_acquire);
    for (int turn = 0; done <= column && turn < 256; ++turn) {
        std::this_thread::yield();
        done = row.load(std::memory_order_acquire);
    }
    while (done <= column) {
        row.wait(done, std::memory_order_acquire);
        done = row.load(std::memory_order_acquire);
    }
    return done;
}

// A row's progress once it has failed: past every column, so nothing below waits for it.
constexpr uint32_t ROW_ABANDONED = UINT32_MAX;

// Tiles a worker prepares ahead of the one it rebuilds next.
constexpr uint32_t TILES_AHEAD = 4;

// The wavefront of the rebuilding: `threads` workers take rows of tiles in order; within its row
// a worker prepares tiles up to TILES_AHEAD ahead (prepare(work, index, tables): decodes or
// unpacks tile `index` into the scratch `work` with the worker's entropy tables; false for a
// damaged one) and rebuilds the oldest prepared tile (rebuild(work, index)) as soon as the tile
// above it is done; it waits only when it is that far ahead of the row above. progress[r] counts the rebuilt tiles of row r, notified at each change.
// Returns false when a tile failed to prepare or a worker had no memory (every row is then
// marked done, so nothing waits for ever); `no_memory` tells which.
template <class Prepare, class Rebuild>
bool rebuild_rows(const TileGrid& grid, unsigned threads, std::atomic<uint32_t>* progress, bool& no_memory,
                  Prepare&& prepare, Rebuild&& rebuild) {
    std::atomic<uint32_t> next_row{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> out_of_memory{false};
    run_workers(worker_count(threads, grid.rows), [&](unsigned) {
        TileWork ring[TILES_AHEAD];
        // The worker's entropy tables; without them (no memory) every table is built anew.
        const std::unique_ptr<EntropyDecodeCache> tables(new (std::nothrow) EntropyDecodeCache);
        bool have_work = true;
        for (TileWork& work : ring) have_work = have_work && allocate_tile_work(work, grid.largest_tile_pixels());
        if (!have_work) out_of_memory.store(true);
        for (;;) {
            const uint32_t r = next_row.fetch_add(1, std::memory_order_relaxed);
            if (r >= grid.rows) return;
            std::atomic<uint32_t>& row = progress[r];
            const uint64_t first = static_cast<uint64_t>(r) * grid.columns;
            uint32_t prepared = 0;
            uint32_t rebuilt = 0;
            uint32_t above = r == 0 ? grid.columns : progress[r - 1].load(std::memory_order_acquire);
            bool ok = have_work && !failed.load(std::memory_order_relaxed);
            while (ok && rebuilt < grid.columns) {
                if (rebuilt < prepared && above > rebuilt) {
                    if (above == ROW_ABANDONED) {
                        ok = false;
                        break;
                    }
                    rebuild(ring[rebuilt % TILES_AHEAD], first + rebuilt);
                    ++rebuilt;
                    row.store(rebuilt, std::memory_order_release);
                    row.notify_all();
                } else if (prepared < grid.columns && prepared - rebuilt < TILES_AHEAD) {
                    ok = !failed.load(std::memory_order_relaxed) && prepare(ring[prepared % TILES_AHEAD], first + prepared, tables.get());
                    ++prepared;
                } else {
                    above = wait_for_tile(progress[r - 1], rebuilt);
                    continue;
                }
                if (r > 0 && above <= rebuilt) above = progress[r - 1].load(std::memory_order_acquire);
            }
            if (!ok) {
                failed.store(true);
                row.store(ROW_ABANDONED, std::memory_order_release);
                row.notify_all();
            }
        }
    });
    no_memory = out_of_memory.load();
    return !failed.load();
}

}  // namespace

Status decode_picture(const ArchiveContents& contents, const PixelRowsOut& out, unsigned threads,
                      const std::string& name) {
    const TileGrid& grid = contents.grid;
    const SimdKernels& kernels = simd_kernels();
    // Each worker takes a row of tiles and decodes their planes a few tiles ahead of the one it
    // rebuilds, which waits for the tile above (the one to the left is its own previous tile);
    // so the rows follow each other a few tiles apart. With one worker: the tiles in grid order.
    std::unique_ptr<std::atomic<uint32_t>[]> progress(new std::atomic<uint32_t>[grid.rows > 0 ? grid.rows : 1]);
    for (uint32_t r = 0; r < grid.rows; ++r) progress[r].store(0, std::memory_order_relaxed);
    const auto prepare = [&](TileWork& work, uint64_t index, EntropyDecodeCache* tables) {
        return decode_tile_planes(work, contents.tiles[static_cast<size_t>(index)], contents, grid.tile_at(index), kernels,
                                  tables);
    };
    const auto rebuild = [&](TileWork& work, uint64_t index) { decode_tile(out, work, grid.tile_at(index), kernels); };
    bool no_memory = false;
    if (rebuild_rows(grid, threads, progress.get(), no_memory, prepare, rebuild)) return status_ok();
    return no_memory ? allocation_failure() : damaged_archive(name);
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
    // The whole picture is rebuilt before the pixmap is created, so that a damaged archive leaves
    // no file. (Writing rows while later ones were rebuilt needed a second decoding pass or a store
    // of the decoded planes first, and measured slower than this on every picture tried.)
    Image image;
    status = image_decompress_memory(bytes.data, size, image, archive_path, threads);
    if (!status.ok) return status;
    bytes.release();
    return write_ppm(image, image_path);
}

}  // namespace tilepress::detail
