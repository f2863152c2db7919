// Image decompression driver: per tile the planes, residuals and pixels; the wavefront of the
// workers; the output pixmap.
#include "image/image_decompress.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "image/large_buffer.hpp"
#include "image/plane_coding.hpp"
#include "image/ppm.hpp"
#include "output_file.hpp"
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

// A tile's first pixel in raster order of tiles, times three: where its planes start in a store
// of three planes for every tile before it in grid order (the rows of tiles above cover whole
// picture rows), counted in plane entries of one per pixel.
size_t residual_offset(const TileGrid& grid, const TileRect& tile) {
    return 3 * (static_cast<size_t>(tile.y0) * grid.width + static_cast<size_t>(tile.x0) * tile.h);
}

// Waits until more than `column` tiles of a row are done (or the row is abandoned) and returns
// the row's progress. A few turns of yielding first, as the tile above is usually nearly done;
// then sleeping until its worker reports, so that waiting takes no core from the workers.
uint32_t wait_for_tile(const std::atomic<uint32_t>& row, uint32_t column) {
    uint32_t done = row.load(std::memory_order_acquire);
    for (int turn = 0; done <= column && turn < 16; ++turn) {
        std::this_thread::yield();
        done = row.load(std::memory_order_acquire);
    }
    while (done <= column) {
        row.wait(done, std::memory_order_acquire);
        done = row.load(std::memory_order_acquire);
    }
    return done;
}

}  // namespace

Status decode_planes(const ArchiveContents& contents, unsigned threads, DecodedPlanes& out, const std::string& name) {
    const TileGrid& grid = contents.grid;
    const uint64_t tiles = grid.tiles();
    // Every tile's slot holds its three planes at their largest; the pages of a slot's unused
    // ends are never touched (a plain allocation, not one on huge pages).
    size_t bytes = 0;
    if (!checked_mul(static_cast<size_t>(grid.width) * grid.height, 3 * PLANE_ROOM_PER_PIXEL, bytes) ||
        !checked_add(bytes, PLANE_SLACK, bytes) || !out.bytes.allocate(bytes))
        return allocation_failure();
    out.lengths.assign(static_cast<size_t>(3 * tiles), 0);
    std::atomic<uint64_t> next{0};
    std::atomic<bool> damaged{false};
    run_workers(worker_count(threads, tiles), [&](unsigned) {
        // The worker's entropy tables; without them (no memory) every table is built anew.
        const std::unique_ptr<EntropyDecodeCache> tables(new (std::nothrow) EntropyDecodeCache);
        for (;;) {
            const uint64_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= tiles || damaged.load(std::memory_order_relaxed)) return;
            const TileRect tile = grid.tile_at(index);
            const TilePlacement& placement = contents.tiles[static_cast<size_t>(index)];
            const uint32_t n = tile.pixels();
            uint8_t* slot = out.bytes.data + PLANE_ROOM_PER_PIXEL * residual_offset(grid, tile);
            const uint8_t* payloads[3];
            uint8_t* planes[3];
            size_t offset = placement.payload_offset;
            for (int c = 0; c < 3; ++c) {
                payloads[c] = contents.payload + offset;
                planes[c] = slot + c * PLANE_ROOM_PER_PIXEL * n;
                offset += placement.record.planes[c].payload_bytes();
            }
            uint32_t lengths[3];
            decode_tile_planes_into(placement.record.planes, payloads, planes, PLANE_ROOM_PER_PIXEL * n, tables.get(),
                                    lengths);
            for (int c = 0; c < 3; ++c) {
                const uint32_t length = lengths[c];
                // Every pixel needs its byte, and every marker its escape byte.
                if (length < n || !plane_escapes_complete(planes[c], n, length)) {
                    damaged.store(true);
                    return;
                }
                out.lengths[static_cast<size_t>(3 * index) + c] = length;
            }
        }
    });
    if (damaged.load()) return damaged_archive(name);
    return status_ok();
}

bool rebuild_pixels(const ArchiveContents& contents, const DecodedPlanes& decoded, const PixelRowsOut& out,
                    unsigned threads, const RowSink* sink) {
    const TileGrid& grid = contents.grid;
    const SimdKernels& kernels = simd_kernels();
    // progress[r]: tiles of row r rebuilt, left to right. A tile needs the one above and the one
    // to its left; the left one is its own worker's previous tile.
    std::unique_ptr<std::atomic<uint32_t>[]> progress(new std::atomic<uint32_t>[grid.rows > 0 ? grid.rows : 1]);
    for (uint32_t r = 0; r < grid.rows; ++r) progress[r].store(0, std::memory_order_relaxed);
    std::atomic<uint32_t> next_row{0};
    std::atomic<bool> no_memory{false};

    // The sink's thread writes each row of tiles once its last tile is done.
    bool sink_ok = true;
    std::thread writer;
    if (sink != nullptr && grid.rows > 0) {
        writer = std::thread([&] {
            for (uint32_t r = 0; r < grid.rows; ++r) {
                (void)wait_for_tile(progress[r], grid.columns - 1);
                const TileRect first = grid.tile(0, r);
                if (sink_ok) sink_ok = sink->write(sink->context, first.y0, first.h);
            }
        });
    }
    // A row a worker cannot take (no scratch) is marked done, so that nothing waits for it; the
    // picture is then incomplete and the pass reports it.
    constexpr uint32_t ROW_ABANDONED = UINT32_MAX;
    run_workers(worker_count(threads, grid.rows), [&](unsigned) {
        TileWork work;
        const bool have_work = allocate_tile_work(work, grid.largest_tile_pixels());
        for (;;) {
            const uint32_t r = next_row.fetch_add(1, std::memory_order_relaxed);
            if (r >= grid.rows) return;
            if (!have_work) {
                no_memory.store(true);
                progress[r].store(ROW_ABANDONED, std::memory_order_release);
                progress[r].notify_all();
                continue;
            }
            for (uint32_t c = 0; c < grid.columns; ++c) {
                const TileRect tile = grid.tile(c, r);
                const uint64_t index = static_cast<uint64_t>(r) * grid.columns + c;
                const int32_t n = static_cast<int32_t>(tile.pixels());
                const uint8_t* slot = decoded.bytes.data + PLANE_ROOM_PER_PIXEL * residual_offset(grid, tile);
                reset_tile(work, tile.pixels());
                const int16_t* residuals[3];
                for (int k = 0; k < 3; ++k) {
                    // Checked by the first pass: cannot fail.
                    (void)unpack_plane_into(slot + k * PLANE_ROOM_PER_PIXEL * n, n,
                                            static_cast<int32_t>(decoded.lengths[static_cast<size_t>(3 * index) + k]),
                                            work.residuals(k), kernels);
                    residuals[k] = work.residuals(k);
                }
                if (r > 0) (void)wait_for_tile(progress[r - 1], c);
                decode_tile_residuals(out, residuals, contents.tiles[static_cast<size_t>(index)].record.weights, tile, kernels);
                progress[r].store(c + 1, std::memory_order_release);
                progress[r].notify_all();
            }
        }
    });
    if (writer.joinable()) writer.join();
    return sink_ok && !no_memory.load();
}

Status decode_picture(const ArchiveContents& contents, const PixelRowsOut& out, unsigned threads,
                      const std::string& name) {
    const TileGrid& grid = contents.grid;
    const SimdKernels& kernels = simd_kernels();
    const unsigned workers = worker_count(threads, grid.rows);
    // Each worker takes a row of tiles and, tile by tile, decodes the planes into its scratch,
    // waits until the tile above is rebuilt (the one to the left is its own previous tile), and
    // rebuilds the pixels; so the rows follow each other one tile apart and the planes of a tile
    // are decoded while the row above finishes it. With one worker: the tiles in grid order.
    std::unique_ptr<std::atomic<uint32_t>[]> progress(new std::atomic<uint32_t>[grid.rows > 0 ? grid.rows : 1]);
    for (uint32_t r = 0; r < grid.rows; ++r) progress[r].store(0, std::memory_order_relaxed);
    std::atomic<uint32_t> next_row{0};
    std::atomic<bool> damaged{false};
    std::atomic<bool> no_memory{false};
    // A failed row marks all its tiles done, so that nothing below waits for it.
    constexpr uint32_t ROW_ABANDONED = UINT32_MAX;
    run_workers(workers, [&](unsigned) {
        TileWork work;
        if (!allocate_tile_work(work, grid.largest_tile_pixels())) {
            no_memory.store(true);
            return;
        }
        const std::unique_ptr<EntropyDecodeCache> tables(new (std::nothrow) EntropyDecodeCache);
        for (;;) {
            const uint32_t r = next_row.fetch_add(1, std::memory_order_relaxed);
            if (r >= grid.rows) return;
            for (uint32_t c = 0; c < grid.columns; ++c) {
                const TileRect tile = grid.tile(c, r);
                bool ok = !damaged.load(std::memory_order_relaxed) &&
                          decode_tile_planes(work, contents.tiles[static_cast<size_t>(r) * grid.columns + c], contents, tile,
                                             kernels, tables.get());
                if (ok && r > 0) ok = wait_for_tile(progress[r - 1], c) != ROW_ABANDONED;
                if (!ok) {
                    damaged.store(true);
                    progress[r].store(ROW_ABANDONED, std::memory_order_release);
                    progress[r].notify_all();
                    break;
                }
                decode_tile(out, work, tile, kernels);
                progress[r].store(c + 1, std::memory_order_release);
                progress[r].notify_all();
            }
        }
    });
    if (damaged.load()) return damaged_archive(name);
    // A worker without scratch took no row; the others took them all, or the picture is incomplete.
    if (no_memory.load() && next_row.load() < grid.rows) return allocation_failure();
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

namespace {

// The output pixmap written a row of tiles at a time.
struct PixmapRows {
    std::FILE* file = nullptr;
    const uint8_t* pixels = nullptr;
    size_t row_bytes = 0;
};

bool write_pixmap_rows(void* context, uint32_t first_row, uint32_t rows) {
    const PixmapRows& out = *static_cast<const PixmapRows*>(context);
    if (out.row_bytes == 0) return true;
    return std::fwrite(out.pixels + first_row * out.row_bytes, out.row_bytes, rows, out.file) == rows;
}

}  // namespace

Status image_decompress(const std::string& archive_path, const std::string& image_path, unsigned threads) {
    Buffer<uint8_t> bytes;
    size_t size = 0;
    Status status = read_archive_file(archive_path, bytes, size);
    if (!status.ok) return status;
    Image image;
    ArchiveContents contents;
    if (worker_count(threads, 2) == 1) {
        status = image_decompress_memory(bytes.data, size, image, archive_path, 1);
        if (!status.ok) return status;
        bytes.release();
        return write_ppm(image, image_path);
    }

    // Several workers: every plane is decoded first, so that a damaged archive is refused before
    // the pixmap is created; then its rows are written while later rows are still being rebuilt.
    status = read_image_archive_memory(contents, bytes.data, size, archive_path);
    if (!status.ok) return status;
    const TileGrid& grid = contents.grid;
    DecodedPlanes decoded;
    status = decode_planes(contents, threads, decoded, archive_path);
    if (!status.ok) return status;
    size_t pixel_bytes = 0;
    if (!checked_mul(static_cast<size_t>(grid.width) * grid.height, 3, pixel_bytes) ||
        !allocate_large(image.pixels, pixel_bytes + 3 * IMAGE_SPARE_PIXELS))
        return allocation_failure();
    OutputFile output;
    if (!output_open(output, image_path)) return status_error(ErrorCode::open_failed, image_path);
    PixmapRows rows{output.file, image.pixels.data, 3 * static_cast<size_t>(grid.width)};
    const RowSink sink{write_pixmap_rows, &rows};
    bool ok = std::fprintf(output.file, "P6\n%d %d\n%d\n", static_cast<int>(grid.width), static_cast<int>(grid.height), 255) > 0;
    ok = rebuild_pixels(contents, decoded, PixelRowsOut{image.pixels.data, static_cast<ptrdiff_t>(rows.row_bytes)},
                        threads, ok ? &sink : nullptr) && ok;
    if (!ok || !output_close(output)) {
        output_discard(output, image_path);  // no incomplete pixmap is left under the name
        return status_error(ErrorCode::write_failed, image_path);
    }
    return status_ok();
}

}  // namespace tilepress::detail
