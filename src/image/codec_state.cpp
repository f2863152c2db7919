// Tile-size rule, per-tile reset and the compressor's buffers.
#include "image/codec_state.hpp"

#include <algorithm>
#include <cstring>

#include "image/large_buffer.hpp"
#include "predict/residual_pass.hpp"

namespace tilepress::detail {

uint32_t widen_tile(uint32_t n, uint32_t t) {
    const uint32_t q = n / t;
    if (q == 0) return t;
    const uint32_t r = n - q * t;
    if (r == 0) return t;
    const uint32_t e = r + q;
    if (e > t) return t;
    return t + (e - 1) / q;
}

uint32_t choose_tile_size(uint32_t n, uint32_t base) {
    const uint32_t q = n / base;
    if (q == 0) return base;
    const uint32_t r = n - q * base;
    if (r == 0) return base;
    const uint32_t e = r + q;
    if (e > base) return base;
    return widen_tile(n, (e - 1) / q + base);
}

uint8_t length_bits_for_tile(uint32_t tile_width, uint32_t tile_height) {
    // Unsigned 32-bit product, as the archive's readers compute it.
    return tile_width * tile_height > SHORT_LENGTH_TILE_PIXELS ? LONG_LENGTH_BITS : SHORT_LENGTH_BITS;
}

bool allocate_planes(CodecState& state, uint64_t max_tile_pixels) {
    size_t entries = 0;
    const uint64_t plane = PLANE_ROOM_PER_PIXEL * max_tile_pixels;
    if (plane > SIZE_MAX / 3 || !checked_add(static_cast<size_t>(plane) * 3, PLANE_SLACK, entries)) return false;
    // Zeroed, so that vector loads of the slack never read indeterminate bytes.
    return state.byte_planes.allocate_zeroed(entries) && state.word_planes.allocate_zeroed(entries);
}

void reset_tile(CodecState& state, uint32_t n) {
    state.row_pos = 0;
    for (int c = 0; c < 3; ++c) {
        state.plane_pos[c] = 0;
        state.escape_pos[c] = static_cast<int32_t>(n);
        state.plane_length[c] = static_cast<int32_t>(n);
        state.range_exceeded[c] = 0;
    }
    state.plane_stride = static_cast<int32_t>(PLANE_ROOM_PER_PIXEL * n);
    state.tile_uniform = 0;
}

Status setup_compress(CodecState& state, const Image& image) {
    state.width = image.width;
    state.height = image.height;
    state.pixels = image.pixels.data;
    state.row_stride = 3 * image.width;
    const uint32_t width = static_cast<uint32_t>(image.width);
    const uint32_t height = static_cast<uint32_t>(image.height);

    // The largest tile of the run is the top-left one of the chosen grid; the 128 x 80 grid of a
    // restart has no larger tile.
    const uint64_t largest_tile = static_cast<uint64_t>(std::min(choose_tile_size(width, TILE_BASE_WIDTH), width)) *
                                  std::min(choose_tile_size(height, TILE_BASE_HEIGHT), height);
    if (!allocate_planes(state, std::max<uint64_t>(largest_tile, 1))) return allocation_failure();

    // 18 words per 64 x 64 cell: a tile writes at most 15 words and full tiles are at least 128 x 80.
    size_t side_words = 0;
    if (!checked_mul(static_cast<size_t>(height / 64) + 1, static_cast<size_t>(width / 64) + 1, side_words) ||
        !checked_mul(side_words, 18, side_words) || !state.side_buffer.allocate(side_words))
        return allocation_failure();
    state.side.attach(state.side_buffer.data);

    state.out_pixels.release();

    // 3.6 bytes per pixel; the tile loop grows it in the rare case that the planes need more.
    size_t capacity = 0;
    if (!checked_mul(width, height, capacity) || !checked_mul(capacity, 18, capacity)) return allocation_failure();
    capacity /= 5;
    if (!allocate_large(state.payload, capacity)) return allocation_failure();
    state.payload_capacity = capacity;
    state.payload_size = 0;

    std::memcpy(state.lane_masks, LANE_MASKS, sizeof state.lane_masks);
    return status_ok();
}

}  // namespace tilepress::detail
