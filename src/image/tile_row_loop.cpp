// The tile-row loop's slots, the ordered join and the joined payload.
#include "image/tile_row_loop.hpp"

#include "image/large_buffer.hpp"

namespace tilepress::detail {

namespace {

// A tile record takes at most 3 x (2 + 8 + 26) + 9 x 13 = 225 bits.
constexpr size_t TILE_RECORD_WORDS = 15;

// Payload chunks grow with the payload (half of it so far), from 1 MB to 64 MB.
constexpr size_t SMALLEST_CHUNK = size_t{1} << 20;
constexpr size_t LARGEST_CHUNK = size_t{1} << 26;

}  // namespace

bool append_payload(PayloadChunks& payload, const uint8_t* bytes, size_t n) {
    while (n > 0) {
        if (payload.chunks.empty() || payload.last_used == payload.chunks.back().count) {
            Buffer<uint8_t> chunk;
            const size_t size = std::clamp(payload.size / 2, SMALLEST_CHUNK, LARGEST_CHUNK);
            if (!allocate_large(chunk, size)) return false;
            payload.chunks.push_back(std::move(chunk));
            payload.last_used = 0;
        }
        Buffer<uint8_t>& last = payload.chunks.back();
        const size_t take = std::min(n, last.count - payload.last_used);
        std::memcpy(last.data + payload.last_used, bytes, take);
        payload.last_used += take;
        payload.size += take;
        bytes += take;
        n -= take;
    }
    return true;
}

namespace tile_loop {

namespace {

// In place without slack after the last row: the vector loops' reads past a row's end would leave
// the caller's buffer in the last rows, so the tiles of those rows (and the row above them) read
// a copy with slack.
bool make_tail_copy(LoopState& state, const TileGrid& grid) {
    const RowInput& input = state.input;
    if (input.source != nullptr || input.slack_after_last_row || grid.tiles() == 0) return true;
    // Row y may be read in place when at least READ_SLACK_BYTES of the picture follow its end.
    const uint64_t stride = static_cast<uint64_t>(input.rows.stride);
    const uint64_t rows_needed = (READ_SLACK_BYTES + stride - 1) / stride;
    const uint32_t first_unsafe = grid.height > rows_needed ? grid.height - static_cast<uint32_t>(rows_needed) : 0;
    state.tail_first_row = first_unsafe / grid.tile_height;
    const uint32_t top = state.tail_first_row * grid.tile_height;
    const uint32_t from = top > 0 ? top - 1 : 0;  // the row above the tiles, which they read
    const size_t row_bytes = 3 * static_cast<size_t>(grid.width);
    const size_t rows = grid.height - from;
    if (!state.tail.allocate_zeroed(rows * row_bytes + READ_SLACK_BYTES)) return false;
    for (size_t r = 0; r < rows; ++r)
        std::memcpy(state.tail.data + r * row_bytes, input.rows.row(from + static_cast<uint32_t>(r)), row_bytes);
    state.tail_rows = PixelRows{state.tail.data, static_cast<ptrdiff_t>(row_bytes), from};
    return true;
}

}  // namespace

size_t window_slots(const TileGrid& grid) {
    const size_t slot_bytes = 3 * static_cast<size_t>(grid.width) * (size_t{grid.tile_height} + 1);
    return WINDOW_BYTES / std::max<size_t>(slot_bytes, 1);
}

bool setup(LoopState& state, const TileGrid& grid, const RowInput& input, size_t slot_count, EncodedImage& out) {
    state.grid = &grid;
    state.input = input;
    state.tile_bound = tile_payload_bound(grid.largest_tile_pixels());
    size_t side_words = 0;
    if (!checked_mul(static_cast<size_t>(grid.tiles()), TILE_RECORD_WORDS, side_words) ||
        !out.side_words.allocate(side_words + 1))
        return false;
    state.side.attach(out.side_words.data);
    if (!make_tail_copy(state, grid)) return false;
    const size_t row_bytes = 3 * static_cast<size_t>(grid.width);
    size_t payload_bytes = 0;
    size_t pixel_bytes = 0;
    if (!checked_mul(state.tile_bound, grid.columns, payload_bytes) ||
        !checked_mul(row_bytes, size_t{grid.tile_height} + 1, pixel_bytes) ||
        !checked_add(pixel_bytes, READ_SLACK_BYTES, pixel_bytes))
        return false;
    // The window's pixels are dense and reused: one block on huge pages where the system grants
    // them, zeroed, so that the vector loads' slack after a last row never reads indeterminate bytes.
    size_t window_bytes = 0;
    if (input.source != nullptr) {
        if (!checked_mul(pixel_bytes, slot_count, window_bytes) || !allocate_large(state.window, window_bytes)) return false;
        std::memset(state.window.data, 0, window_bytes);
    }
    for (size_t s = 0; s < slot_count; ++s) {
        std::unique_ptr<RowSlot> slot(new (std::nothrow) RowSlot);
        if (slot == nullptr) return false;
        // Plain pages: each tile writes only the start of its region.
        if (!slot->payload.allocate(payload_bytes)) return false;
        if (input.source != nullptr) slot->pixels = state.window.data + s * pixel_bytes;
        slot->records.resize(grid.columns);
        slot->used.resize(grid.columns);
        state.slots.push_back(std::move(slot));
    }
    return true;
}

bool fill(LoopState& state, RowSlot& slot, const RowSlot* previous, uint32_t row) {
    const TileGrid& grid = *state.grid;
    const RowInput& input = state.input;
    if (input.source == nullptr) {
        slot.view = row >= state.tail_first_row ? state.tail_rows : input.rows;
        return true;
    }
    const uint32_t y0 = row * grid.tile_height;
    const uint32_t th = std::min(grid.tile_height, grid.height - y0);
    const size_t row_bytes = 3 * static_cast<size_t>(grid.width);
    // Slot row 0 holds the picture's row y0 - 1, which the tiles read above their first row.
    uint8_t* first = slot.pixels + row_bytes;
    if (previous != nullptr) {
        const uint32_t previous_th = std::min(grid.tile_height, grid.height - (y0 - grid.tile_height));
        std::memcpy(slot.pixels, previous->pixels + previous_th * row_bytes, row_bytes);
    }
    if (!input.source->read(input.source->context, y0, th, first, row_bytes)) return false;
    slot.view = PixelRows{row > 0 ? slot.pixels : first, static_cast<ptrdiff_t>(row_bytes), row > 0 ? y0 - 1 : 0};
    return true;
}

bool join(LoopState& state, RowSlot& slot, EncodedImage& out) {
    const TileGrid& grid = *state.grid;
    for (uint32_t c = 0; c < grid.columns; ++c) {
        write_tile_record(state.side, slot.records[c], grid.length_bits);
        if (!append_payload(out.payload, slot.payload.data + c * state.tile_bound, slot.used[c])) return false;
    }
    return true;
}

void finish(LoopState& state, EncodedImage& out) {
    state.side.flush();
    out.side_size = state.side.byte_size();
}

}  // namespace tile_loop

ArchiveParts encoded_archive_parts(EncodedImage& encoded) {
    ArchiveParts parts;
    parts.width = encoded.grid.width;
    parts.height = encoded.grid.height;
    parts.tile_width = encoded.grid.tile_width;
    parts.tile_height = encoded.grid.tile_height;
    parts.side = reinterpret_cast<const uint8_t*>(encoded.side_words.data);
    parts.side_size = encoded.side_size;
    encoded.pieces.clear();
    const PayloadChunks& payload = encoded.payload;
    for (size_t i = 0; i < payload.chunks.size(); ++i)
        encoded.pieces.push_back(
            PayloadPiece{payload.chunks[i].data, i + 1 == payload.chunks.size() ? payload.last_used : payload.chunks[i].count});
    parts.payload_size = static_cast<uint32_t>(payload.size);
    parts.pieces = encoded.pieces.data();
    parts.piece_count = encoded.pieces.size();
    return parts;
}

void encoded_archive_bytes(EncodedImage& encoded, std::vector<uint8_t>& archive) {
    image_archive_bytes(encoded_archive_parts(encoded), archive);
}

}  // namespace tilepress::detail
