// The encoder's one tile-row loop, shared by every effort level. It walks the rows of tiles in
// order, hands their tiles to the workers, and joins the coded rows in order: each tile's record
// into the side stream and its planes onto the payload, so the archive is the same bytes for
// every thread count. What goes into a tile (its weights and planes) is the chooser's business:
// the reference fit for level 1, the search for the higher levels.
//
// Pixels come either in place (a picture in memory: the kernels read its rows directly) or from a
// row source that fills the loop's window band by band: a few rows of tiles, each with the row
// above it, in reused buffers, so that a picture of any size is coded in bounded memory while
// the next rows are read beside the coding.
//
// A chooser is any record with
//   struct Worker;                      one worker's scratch
//   bool whole_rows;                    a row of tiles is one job (tiles depend on the left one)
//   bool prepare(Worker&, const TileGrid&);           allocates the worker's scratch
//   void begin_row(Worker&);                          before the first tile of a job
//   TileCodeResult code(Worker&, const PixelRows&, const TileRect&, uint8_t length_bits,
//                       uint8_t* destination, size_t capacity, TileRecord&, size_t& used);
// `code` writes the tile's payload (its planes, in channel order) at `destination` (room for
// TILE_PAYLOAD_BOUND of the tile) and its record, reading only the tile's pixels and the row and
// column before it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/buffer.hpp"
#include "image/bit_stream16.hpp"
#include "image/image_archive.hpp"
#include "image/plane_coding.hpp"
#include "image/tile_grid.hpp"
#include "image/tile_records.hpp"
#include "common/workers.hpp"
#include "predict/tile_work.hpp"
#include "tilepress/tilepress.h"

namespace tilepress::detail {

using ::tilepress::RowSource;

enum class TileCodeResult {
    done,
    length_overflow,  // a plane length does not fit length_bits (a search: no candidate fits)
    out_of_memory,
};

// How a run of the loop ended.
enum class LoopOutcome { done, length_overflow, out_of_memory, source_failed };

// Payload room of a tile of n pixels: three planes of up to 2n bytes each.
inline size_t tile_payload_bound(uint64_t n) {
    return 3 * plane_payload_bound(static_cast<uint32_t>(PLANE_ROOM_PER_PIXEL * std::max<uint64_t>(n, 1)));
}

// The payload as the join appends it: large buffers filled one after another (a fresh one when
// the last is full, never a copy of what is there).
struct PayloadChunks {
    std::vector<Buffer<uint8_t>> chunks;
    size_t last_used = 0;  // bytes used in chunks.back()
    size_t size = 0;       // bytes in all
};

// Appends n bytes. False when no memory is left.
[[nodiscard]] bool append_payload(PayloadChunks& payload, const uint8_t* bytes, size_t n);

// A compressed picture: its grid, the side stream and the payload.
struct EncodedImage {
    TileGrid grid;
    Buffer<uint16_t> side_words;
    uint32_t side_size = 0;  // bytes
    PayloadChunks payload;
    std::vector<PayloadPiece> pieces;  // the payload's chunks, filled by encoded_archive_parts
};

// The pixels of a run: in place, or from `source`.
struct RowInput {
    PixelRows rows;                     // in place: every row of the picture
    bool slack_after_last_row = false;  // in place: READ_SLACK_BYTES may be read after the last row
    const RowSource* source = nullptr;  // else: rows in order from here
};

namespace tile_loop {

// One row of tiles in flight: its pixels (window mode), its tiles' records and payloads.
struct RowSlot {
    uint8_t* pixels = nullptr;  // window mode: the row above, the tile row's rows, then slack
    Buffer<uint8_t> payload;  // tile c's payload at c x bound
    std::vector<TileRecord> records;
    std::vector<size_t> used;  // payload bytes of each tile
    PixelRows view;            // where the kernels read this row of tiles
    std::atomic<uint32_t> jobs_left{0};
};

// Everything the loop keeps for one run.
struct LoopState {
    const TileGrid* grid = nullptr;
    RowInput input;
    size_t tile_bound = 0;
    std::vector<std::unique_ptr<RowSlot>> slots;
    Buffer<uint8_t> window;  // window mode: the slots' pixels, one after another
    // In place without slack: the last rows of tiles read a copy that has it.
    Buffer<uint8_t> tail;
    PixelRows tail_rows;
    uint32_t tail_first_row = UINT32_MAX;
    BitWriter16 side;
};

// Pixels a window of slots keeps to (at least three slots are used).
constexpr size_t WINDOW_BYTES = size_t{64} << 20;

// Slots of a row of tiles (and the row above) that fit WINDOW_BYTES.
size_t window_slots(const TileGrid& grid);

// Allocates `slot_count` slots (and the side stream, and the tail copy) for the run. False when
// the memory cannot be had.
[[nodiscard]] bool setup(LoopState& state, const TileGrid& grid, const RowInput& input, size_t slot_count,
                         EncodedImage& out);

// Makes `slot` ready for tile row `row`: its view, and in window mode its pixels (the row above
// copied from `previous`, the slot of the row before, then the rows read from the source).
// False when the source fails.
[[nodiscard]] bool fill(LoopState& state, RowSlot& slot, const RowSlot* previous, uint32_t row);

// Appends tile row `row`'s records and payloads from its slot to the output. False when the
// payload cannot grow.
[[nodiscard]] bool join(LoopState& state, RowSlot& slot, EncodedImage& out);

// Ends the side stream and checks the payload size (32-bit field).
void finish(LoopState& state, EncodedImage& out);

}  // namespace tile_loop

// Runs the loop over every tile of `grid` with `workers` coding threads (at least 1) and the
// chooser; the archive's parts go into `out`.
template <class Chooser>
LoopOutcome code_tile_rows(const TileGrid& grid, const RowInput& input, unsigned workers, Chooser& chooser,
                           EncodedImage& out) {
    using namespace tile_loop;
    out = EncodedImage{};
    out.grid = grid;
    if (grid.tiles() == 0) {
        LoopState empty;
        if (!setup(empty, grid, input, 0, out)) return LoopOutcome::out_of_memory;
        finish(empty, out);
        return LoopOutcome::done;
    }
    const uint32_t rows = grid.rows;
    const uint32_t columns = grid.columns;
    const uint32_t jobs_per_row = chooser.whole_rows ? 1 : columns;
    workers = static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(workers, chooser.whole_rows ? rows : grid.tiles())));
    // Rows in flight: with whole rows as jobs every worker has one and two more are read or joined;
    // with tiles as jobs the workers share a row, and rows ahead keep them busy while the rows
    // behind are joined (the join copies their payloads). A window keeps to about
    // tile_loop::WINDOW_BYTES of pixels and eight rows (more only waited on the reading).
    size_t slot_count = workers == 1 ? 2 : chooser.whole_rows ? size_t{workers} + 2 : std::max<size_t>(12, workers);
    if (input.source != nullptr) slot_count = std::min<size_t>({slot_count, 8, std::max<size_t>(3, tile_loop::window_slots(grid))});
    slot_count = std::min<size_t>(slot_count, rows);
    LoopState state;
    if (!setup(state, grid, input, slot_count, out)) return LoopOutcome::out_of_memory;
    const size_t k = state.slots.size();

    if (workers == 1) {
        typename Chooser::Worker worker;
        if (!chooser.prepare(worker, grid)) return LoopOutcome::out_of_memory;
        for (uint32_t r = 0; r < rows; ++r) {
            RowSlot& slot = *state.slots[r % k];
            if (!fill(state, slot, r > 0 ? state.slots[(r - 1) % k].get() : nullptr, r)) return LoopOutcome::source_failed;
            chooser.begin_row(worker);
            for (uint32_t c = 0; c < columns; ++c) {
                const TileCodeResult result =
                    chooser.code(worker, slot.view, grid.tile(c, r), grid.length_bits, slot.payload.data + c * state.tile_bound,
                                 state.tile_bound, slot.records[c], slot.used[c]);
                if (result == TileCodeResult::length_overflow) return LoopOutcome::length_overflow;
                if (result == TileCodeResult::out_of_memory) return LoopOutcome::out_of_memory;
            }
            if (!join(state, slot, out)) return LoopOutcome::out_of_memory;
        }
        finish(state, out);
        return LoopOutcome::done;
    }

    // Several workers: this thread fills the slots and joins the rows in order; the workers take
    // jobs (tiles, or whole rows) in order as their rows become ready.
    std::atomic<uint32_t> rows_ready{0};  // rows of tiles filled (released after the fill)
    std::atomic<int> stop{0};             // a LoopOutcome other than done, once anything failed
    std::atomic<uint32_t> events{0};      // bumped when a row completes or a worker stops
    std::atomic<uint64_t> next_job{0};
    const uint64_t total_jobs = static_cast<uint64_t>(rows) * jobs_per_row;

    const auto fail = [&](LoopOutcome outcome) {
        int expected = 0;
        stop.compare_exchange_strong(expected, static_cast<int>(outcome));
        events.fetch_add(1, std::memory_order_release);
        events.notify_all();
    };
    const auto worker_job = [&](unsigned) {
        typename Chooser::Worker worker;
        if (!chooser.prepare(worker, grid)) {
            fail(LoopOutcome::out_of_memory);
            return;
        }
        for (;;) {
            if (stop.load(std::memory_order_relaxed) != 0) return;
            const uint64_t job = next_job.fetch_add(1, std::memory_order_relaxed);
            if (job >= total_jobs) return;
            const uint32_t r = static_cast<uint32_t>(job / jobs_per_row);
            uint32_t ready = rows_ready.load(std::memory_order_acquire);
            while (ready <= r) {
                rows_ready.wait(ready, std::memory_order_acquire);
                ready = rows_ready.load(std::memory_order_acquire);
            }
            if (stop.load(std::memory_order_relaxed) != 0) return;
            RowSlot& slot = *state.slots[r % k];
            const uint32_t first = chooser.whole_rows ? 0 : static_cast<uint32_t>(job % jobs_per_row);
            const uint32_t end = chooser.whole_rows ? columns : first + 1;
            chooser.begin_row(worker);
            for (uint32_t c = first; c < end; ++c) {
                const TileCodeResult result =
                    chooser.code(worker, slot.view, grid.tile(c, r), grid.length_bits, slot.payload.data + c * state.tile_bound,
                                 state.tile_bound, slot.records[c], slot.used[c]);
                if (result != TileCodeResult::done) {
                    fail(result == TileCodeResult::length_overflow ? LoopOutcome::length_overflow : LoopOutcome::out_of_memory);
                    return;
                }
            }
            if (slot.jobs_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                events.fetch_add(1, std::memory_order_release);
                events.notify_all();
            }
        }
    };

    LoopOutcome outcome = LoopOutcome::done;
    WorkerThreads threads;
    start_workers(threads, workers, worker_job);
    uint32_t filled = 0;
    uint32_t joined = 0;
    while (joined < rows) {
        if (stop.load(std::memory_order_acquire) != 0) break;
        if (filled < rows && filled - joined < k) {
            RowSlot& slot = *state.slots[filled % k];
            slot.jobs_left.store(jobs_per_row, std::memory_order_relaxed);
            if (!fill(state, slot, filled > 0 ? state.slots[(filled - 1) % k].get() : nullptr, filled)) {
                outcome = LoopOutcome::source_failed;
                fail(outcome);
                break;
            }
            ++filled;
            rows_ready.store(filled, std::memory_order_release);
            rows_ready.notify_all();
            continue;
        }
        RowSlot& slot = *state.slots[joined % k];
        const uint32_t seen = events.load(std::memory_order_acquire);
        if (slot.jobs_left.load(std::memory_order_acquire) != 0) {
            if (stop.load(std::memory_order_acquire) == 0) events.wait(seen, std::memory_order_acquire);
            continue;
        }
        if (!join(state, slot, out)) {
            outcome = LoopOutcome::out_of_memory;
            fail(outcome);
            break;
        }
        ++joined;
    }
    // Workers waiting for rows that will not come are let go.
    rows_ready.store(rows, std::memory_order_release);
    rows_ready.notify_all();
    join_workers(threads);
    if (outcome == LoopOutcome::done && stop.load() != 0) outcome = static_cast<LoopOutcome>(stop.load());
    if (outcome != LoopOutcome::done) return outcome;
    finish(state, out);
    return LoopOutcome::done;
}

// The archive of an encoded picture: its parts (pointing into `encoded`, whose pieces it fills),
// and its bytes.
ArchiveParts encoded_archive_parts(EncodedImage& encoded);
void encoded_archive_bytes(EncodedImage& encoded, std::vector<uint8_t>& archive);

}  // namespace tilepress::detail
