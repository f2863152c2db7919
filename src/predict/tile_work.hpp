// The narrow views the prediction kernels work on: picture rows with a stride, a tile's
// rectangle, and one worker's tile scratch (its three residual planes with their cursors and the
// tile's predictor weights). Nothing here knows about archives, side streams or threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/buffer.hpp"

namespace tilepress::detail {

// Rows of a picture to read: row y (y >= first_row) starts at data + (y - first_row) x stride and
// holds R, G, B of each pixel. The kernels may load up to READ_SLACK_BYTES past the last pixel of
// a row (never using them), so whoever makes a view keeps that many readable bytes after each row.
struct PixelRows {
    const uint8_t* data = nullptr;
    ptrdiff_t stride = 0;
    uint32_t first_row = 0;

    const uint8_t* row(uint32_t y) const { return data + static_cast<ptrdiff_t>(y - first_row) * stride; }
    const uint8_t* at(uint32_t x, uint32_t y) const { return row(y) + 3 * static_cast<size_t>(x); }
};

// Rows of a picture being rebuilt: row y (y >= first_row) starts at data + (y - first_row) x
// stride. The reconstruction kernels write only inside the tile they rebuild and read only
// pixels above and left of it, so no slack is needed.
struct PixelRowsOut {
    uint8_t* data = nullptr;
    ptrdiff_t stride = 0;
    uint32_t first_row = 0;

    uint8_t* row(uint32_t y) const { return data + static_cast<ptrdiff_t>(y - first_row) * stride; }
    uint8_t* at(uint32_t x, uint32_t y) const { return row(y) + 3 * static_cast<size_t>(x); }
};

// Bytes past the last pixel of a row that the vector loops may load.
constexpr size_t READ_SLACK_BYTES = 48;

// A tile in image pixels, already clipped to the image.
struct TileRect {
    uint32_t x0 = 0;
    uint32_t y0 = 0;
    uint32_t w = 0;
    uint32_t h = 0;

    uint32_t pixels() const { return w * h; }
};

// A plane of a tile of n pixels holds n residual symbols and at most one escape byte per pixel.
constexpr uint32_t PLANE_ROOM_PER_PIXEL = 2;

// Spare entries after the three planes, so that 16-byte vector loads and stores near a plane's
// end stay inside the buffers.
constexpr size_t PLANE_SLACK = 64;

// The predictor of a tile: per channel (R, G, B) three weights with 10 fraction bits; a channel
// with three zero weights is delta-coded.
struct TileModel {
    int16_t weights[3][3] = {};
    uint8_t predictor_on[3] = {};  // per channel: weights not all zero
    uint8_t uniform = 0;           // the tile has one colour throughout (set by the fit)
};

// One worker's scratch for one tile at a time: the three byte planes and three 16-bit planes,
// plane_stride entries apart, with their cursors, and the tile's model.
struct TileWork {
    Buffer<uint8_t> byte_planes;
    Buffer<uint16_t> word_planes;
    uint64_t room_pixels = 0;       // the largest tile the buffers hold
    int32_t plane_stride = 0;       // distance between the current tile's planes: 2 x n
    int32_t plane_pos[3] = {};      // per channel: next main-area position
    int32_t escape_pos[3] = {};     // per channel: next escape-area position (starts at n)
    int32_t row_pos = 0;            // vector path: first value of the current row
    int32_t plane_length[3] = {};   // vector path / decoder: plane byte count
    uint8_t range_exceeded[3] = {}; // per channel: a zigzag value above 1279 was appended
    uint8_t vector_path = 0;        // the current tile went through the vector path
    TileModel model;

    uint8_t* byte_plane(int c) const { return byte_planes.data + c * plane_stride; }
    uint16_t* word_plane(int c) const { return word_planes.data + c * plane_stride; }
    int16_t* residuals(int c) const { return reinterpret_cast<int16_t*>(word_plane(c)); }
    // Bytes of channel c's finished plane (encoder: after the residual pass).
    uint32_t plane_bytes(int c) const {
        return static_cast<uint32_t>(vector_path ? plane_length[c] : escape_pos[c]);
    }
};

// Sizes the plane buffers for tiles of up to max_tile_pixels pixels (at least 1). False when the
// memory cannot be had.
[[nodiscard]] bool allocate_tile_work(TileWork& work, uint64_t max_tile_pixels);

// Before any work on a tile of n pixels: cursors back to the start of each plane, escape areas at n.
void reset_tile(TileWork& work, uint32_t n);

}  // namespace tilepress::detail
