// Image decompression driver: per tile the planes, residuals and pixels; the wavefront of the
// workers; the output pixmap.
#include "image/image_decompress.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "image/large_buffer.hpp"
#include "image/plane_coding.hpp"
#include "image/ppm.hpp"
#include "common/workers.hpp"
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

// Tiles a worker prepares ahead of the one it rebuilds next: restore_tiles_ahead of the grid.
constexpr uint32_t TILES_AHEAD = RESTORE_TILES_AHEAD;

// The window of rows of tiles on the way to a sink keeps to WINDOW_BYTES where it can, and never
// needs more than this: two rows of the encoder's tallest tiles (381 rows) across 65535 pixels
// take 96 MB. An archive that would need more, which no encoder writes, is refused as over the
// limit before anything is reserved.
constexpr size_t WINDOW_LIMIT_BYTES = size_t{128} << 20;

// Rebuilt rows handed to a sink: a ring of slots, one row of tiles each with the row above it
// (copied tile by tile from the slot above before a tile is rebuilt, so the predictors find it).
// A row of tiles goes to the sink once it and the row below are rebuilt (the row below no longer
// reads it), and its slot then serves the row `slots` further down.
struct RowWindow {
    const RowSink* sink = nullptr;
    Buffer<uint8_t> pixels;  // `slots` slots one after another, each slot_bytes
    size_t slots = 0;        // of (tile_height + 1) rows: the row above, then the tile row
    size_t slot_bytes = 0;
    size_t row_bytes = 0;
    std::atomic<uint32_t> written{0};  // rows of tiles handed to the sink (notified at each change)
    std::atomic<uint32_t> events{0};   // bumped when a row of tiles is done or abandoned
    bool sink_failed = false;

    uint8_t* slot(uint32_t r) const { return pixels.data + (r % slots) * slot_bytes; }
    // Where tile row r is rebuilt.
    PixelRowsOut view(const TileGrid& grid, uint32_t r) const {
        const uint32_t y0 = r * grid.tile_height;
        if (r == 0) return PixelRowsOut{slot(0) + row_bytes, static_cast<ptrdiff_t>(row_bytes), 0};
        return PixelRowsOut{slot(r), static_cast<ptrdiff_t>(row_bytes), y0 - 1};
    }
};

// Slots of a window: one per worker and two more, within 64 MB where a row of tiles is large
// (at least two: a row and the row below it).
constexpr size_t WINDOW_BYTES = size_t{64} << 20;

// The bytes of one slot of a window over `grid`: a row of tiles and the row above it.
uint64_t window_slot_bytes(const TileGrid& grid) {
    return 3 * uint64_t{grid.width} * (uint64_t{grid.tile_height} + 1);
}

// The least window a grid needs: a row of tiles and the row below it.
uint64_t least_window_bytes(const TileGrid& grid) {
    return window_slot_bytes(grid) * std::max<uint64_t>(std::min<uint32_t>(grid.rows, 2), 1);
}

bool make_window(RowWindow& window, const TileGrid& grid, unsigned workers, const RowSink& sink) {
    window.sink = &sink;
    window.row_bytes = 3 * static_cast<size_t>(grid.width);
    const size_t slot_bytes = static_cast<size_t>(window_slot_bytes(grid));
    size_t count = std::min<size_t>(std::max<uint32_t>(grid.rows, 1), size_t{workers} + 2);
    count = std::max<size_t>(std::min<size_t>(count, WINDOW_BYTES / std::max<size_t>(slot_bytes, 1)), std::min<uint32_t>(grid.rows, 2));
    count = std::max<size_t>(count, 1);
    // One block for all slots, on huge pages where the system grants them.
    window.slots = count;
    window.slot_bytes = slot_bytes;
    size_t bytes = 0;
    return checked_mul(slot_bytes, count, bytes) && allocate_large(window.pixels, bytes);
}

// Copies the row above tile (column, r) from the slot of row r - 1 into row r's slot.
void copy_row_above(const RowWindow& window, const TileGrid& grid, uint32_t column, uint32_t r) {
    if (r == 0) return;
    const TileRect tile = grid.tile(column, r);
    const uint8_t* bottom = window.slot(r - 1) + size_t{grid.tile_height} * window.row_bytes;
    std::memcpy(window.slot(r) + 3 * size_t{tile.x0}, bottom + 3 * size_t{tile.x0}, 3 * size_t{tile.w});
}

// Hands tile row r (from its slot) to the sink.
bool write_row(RowWindow& window, const TileGrid& grid, uint32_t r) {
    const uint32_t y0 = r * grid.tile_height;
    const uint32_t th = std::min(grid.tile_height, grid.height - y0);
    return window.sink->write(window.sink->context, y0, th, window.slot(r) + window.row_bytes, window.row_bytes);
}

// The wavefront of the rebuilding: `threads` workers take rows of tiles in order; within its row
// a worker prepares tiles up to TILES_AHEAD ahead (prepare(work, index, tables): decodes or
// unpacks tile `index` into the scratch `work` with the worker's entropy tables; false for a
// damaged one) and rebuilds the oldest prepared tile (rebuild(work, index, out)) as soon as the
// tile above it is done; it waits only when it is that far ahead of the row above. progress[r]
// counts the rebuilt tiles of row r, notified at each change. With a window, a worker starts a
// row only once its slot is free, and the calling thread hands the finished rows to the sink.
// Returns false when a tile failed to prepare, a worker had no memory or the sink failed (every
// row is then marked done, so nothing waits for ever); `no_memory` tells which.
template <class Prepare, class Rebuild>
bool rebuild_rows(const TileGrid& grid, unsigned threads, std::atomic<uint32_t>* progress, const PixelRowsOut& whole,
                  RowWindow* window, bool& no_memory, Prepare&& prepare, Rebuild&& rebuild) {
    std::atomic<uint32_t> next_row{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> out_of_memory{false};
    // One worker's scratch: the tiles it has prepared, and its entropy tables (without them, for
    // want of memory, every table is built anew).
    struct Scratch {
        TileWork ring[TILES_AHEAD];
        std::unique_ptr<EntropyDecodeCache> tables;
        bool ok = true;
    };
    const uint32_t ahead = std::max<uint32_t>(restore_tiles_ahead(grid), 1);  // the archive reader checked it
    const auto make_scratch = [&](Scratch& scratch) {
        scratch.tables.reset(new (std::nothrow) EntropyDecodeCache);
        for (uint32_t i = 0; i < ahead; ++i)
            scratch.ok = scratch.ok && allocate_tile_work(scratch.ring[i], grid.largest_tile_pixels());
        if (!scratch.ok) out_of_memory.store(true);
    };
    const auto run_row = [&](Scratch& scratch, uint32_t r) {
        std::atomic<uint32_t>& row = progress[r];
        if (window != nullptr) {
            // The slot is free once the row it held last has gone to the sink.
            const uint32_t k = static_cast<uint32_t>(window->slots);
            uint32_t written = window->written.load(std::memory_order_acquire);
            while (r >= k && written + k <= r) {
                window->written.wait(written, std::memory_order_acquire);
                written = window->written.load(std::memory_order_acquire);
            }
        }
        const PixelRowsOut out = window != nullptr ? window->view(grid, r) : whole;
        const uint64_t first = static_cast<uint64_t>(r) * grid.columns;
        uint32_t prepared = 0;
        uint32_t rebuilt = 0;
        uint32_t above = r == 0 ? grid.columns : progress[r - 1].load(std::memory_order_acquire);
        bool ok = scratch.ok && !failed.load(std::memory_order_relaxed);
        while (ok && rebuilt < grid.columns) {
            if (rebuilt < prepared && above > rebuilt) {
                if (above == ROW_ABANDONED) {
                    ok = false;
                    break;
                }
                if (window != nullptr) copy_row_above(*window, grid, rebuilt, r);
                rebuild(scratch.ring[rebuilt % ahead], first + rebuilt, out);
                ++rebuilt;
                row.store(rebuilt, std::memory_order_release);
                row.notify_all();
            } else if (prepared < grid.columns && prepared - rebuilt < ahead) {
                ok = !failed.load(std::memory_order_relaxed) &&
                     prepare(scratch.ring[prepared % ahead], first + prepared, scratch.tables.get());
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
        if (window != nullptr) {
            window->events.fetch_add(1, std::memory_order_release);
            window->events.notify_all();
        }
    };
    const auto row_job = [&](unsigned) {
        Scratch scratch;
        make_scratch(scratch);
        for (;;) {
            const uint32_t r = next_row.fetch_add(1, std::memory_order_relaxed);
            if (r >= grid.rows) return;
            run_row(scratch, r);
        }
    };
    const unsigned workers = worker_count(threads, grid.rows);
    const auto hand_over = [&](uint32_t r) {
        if (!write_row(*window, grid, r)) {
            window->sink_failed = true;
            failed.store(true);
            return false;
        }
        window->written.store(r + 1, std::memory_order_release);
        window->written.notify_all();
        return true;
    };
    if (window == nullptr) {
        run_workers(workers, row_job);
    } else if (workers == 1) {
        // One thread: each row of tiles is rebuilt, then the one above it goes to the sink.
        Scratch scratch;
        make_scratch(scratch);
        for (uint32_t r = 0; r < grid.rows && !failed.load(); ++r) {
            run_row(scratch, r);
            if (!failed.load() && r > 0) hand_over(r - 1);
        }
        if (!failed.load() && grid.rows > 0) hand_over(grid.rows - 1);
    } else {
        // The workers rebuild; this thread hands each row of tiles to the sink once it and the
        // row below are done.
        WorkerThreads pool;
        start_workers(pool, workers, row_job);
        const auto done = [&](uint32_t r) { return progress[r].load(std::memory_order_acquire) >= grid.columns; };
        for (uint32_t r = 0; r < grid.rows; ++r) {
            for (;;) {
                const uint32_t seen = window->events.load(std::memory_order_acquire);
                if (failed.load() || (done(r) && (r + 1 == grid.rows || done(r + 1)))) break;
                window->events.wait(seen, std::memory_order_acquire);
            }
            if (failed.load() || !hand_over(r)) break;
        }
        // Workers waiting for a slot are let go; they find the failure and stop.
        window->written.store(grid.rows, std::memory_order_release);
        window->written.notify_all();
        join_workers(pool);
    }
    no_memory = out_of_memory.load();
    return !failed.load();
}

// decode_picture into the whole picture `out`, or (with `sink`) through a window into the sink.
Status decode_picture_into(const ArchiveContents& contents, const PixelRowsOut& out, const RowSink* sink,
                           unsigned threads, const std::string& name, ErrorCode sink_error = ErrorCode::write_failed) {
    const TileGrid& grid = contents.grid;
    if (grid.tiles() > 0 && (restore_tiles_ahead(grid) == 0 || (sink != nullptr && least_window_bytes(grid) > WINDOW_LIMIT_BYTES)))
        return status_error(ErrorCode::size_limit, name);
    const SimdKernels& kernels = simd_kernels();
    // Each worker takes a row of tiles and decodes their planes a few tiles ahead of the one it
    // rebuilds, which waits for the tile above (the one to the left is its own previous tile);
    // so the rows follow each other a few tiles apart. With one worker: the tiles in grid order.
    std::unique_ptr<std::atomic<uint32_t>[]> progress(new (std::nothrow) std::atomic<uint32_t>[grid.rows > 0 ? grid.rows : 1]);
    if (progress == nullptr) return allocation_failure();
    for (uint32_t r = 0; r < grid.rows; ++r) progress[r].store(0, std::memory_order_relaxed);
    const auto prepare = [&](TileWork& work, uint64_t index, EntropyDecodeCache* tables) {
        return decode_tile_planes(work, contents.tiles[static_cast<size_t>(index)], contents, grid.tile_at(index), kernels,
                                  tables);
    };
    const auto rebuild = [&](TileWork& work, uint64_t index, const PixelRowsOut& rows) {
        decode_tile(rows, work, grid.tile_at(index), kernels);
    };
    std::unique_ptr<RowWindow> window;
    if (sink != nullptr) {
        window.reset(new (std::nothrow) RowWindow);
        if (window == nullptr || !make_window(*window, grid, worker_count(threads, grid.rows), *sink))
            return allocation_failure();
    }
    bool no_memory = false;
    if (rebuild_rows(grid, threads, progress.get(), out, window.get(), no_memory, prepare, rebuild)) return status_ok();
    if (window != nullptr && window->sink_failed) return status_error(sink_error, name);
    return no_memory ? allocation_failure() : damaged_archive(name);
}

}  // namespace

Status decode_picture(const ArchiveContents& contents, const PixelRowsOut& out, unsigned threads,
                      const std::string& name) {
    return decode_picture_into(contents, out, nullptr, threads, name);
}

Status decode_picture_rows(const ArchiveContents& contents, const RowSink& sink, unsigned threads, const std::string& name,
                           ErrorCode sink_error) {
    return decode_picture_into(contents, PixelRowsOut{}, &sink, threads, name, sink_error);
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
