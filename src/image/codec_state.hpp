// Tile grid and the codec state that one image-mode run carries through every step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffer.hpp"
#include "image/bit_stream16.hpp"
#include "image/image.hpp"
#include "status.hpp"

namespace tilepress::detail {

// Full tiles are at least this large; the tile rule only ever widens them.
constexpr uint32_t TILE_BASE_WIDTH = 128;
constexpr uint32_t TILE_BASE_HEIGHT = 80;

// Plane lengths take 15 bits in the side stream, or 26 when the full tile has more pixels than this.
constexpr uint32_t SHORT_LENGTH_TILE_PIXELS = 25000;
constexpr uint8_t SHORT_LENGTH_BITS = 15;
constexpr uint8_t LONG_LENGTH_BITS = 26;

// A plane of a tile of n pixels holds n residual symbols and at most one escape byte per pixel.
constexpr uint32_t PLANE_ROOM_PER_PIXEL = 2;

// Spare entries after the three planes, so that 16-byte vector loads and stores near a plane's
// end stay inside the buffers.
constexpr size_t PLANE_SLACK = 64;

struct CodecState {
    uint8_t length_bits = SHORT_LENGTH_BITS;  // width of every plane length in the side stream
    int32_t width = 0;                        // image width in pixels
    int32_t height = 0;                       // image height in pixels
    int32_t row_stride = 0;                   // 3 x width
    int32_t plane_stride = 0;                 // distance between the current tile's planes: 2 x n
    const uint8_t* pixels = nullptr;          // source pixels (compression only)
    uint32_t tile_width = 0;                  // full tile size
    uint32_t tile_height = 0;
    uint8_t vector_path = 0;                  // 1 when the current tile went through the vector path
    uint8_t predictor_on[3] = {};             // per channel: weights not all zero
    uint8_t tile_uniform = 0;                 // the current tile has one colour throughout (set by the fit)
    int16_t weights[3][3] = {};               // per channel (R, G, B): w0, w1, w2, 10 fraction bits
    Buffer<uint8_t> byte_planes;              // three byte planes, plane_stride bytes apart
    Buffer<uint16_t> word_planes;             // three 16-bit planes, plane_stride entries apart
    int32_t plane_pos[3] = {};                // per channel: next main-area position
    int32_t escape_pos[3] = {};               // per channel: next escape-area position (starts at n)
    int32_t row_pos = 0;                      // vector path: first value of the current row
    int32_t plane_length[3] = {};             // vector path / decoder: plane byte count
    uint8_t range_exceeded[3] = {};           // per channel: a zigzag value above 1279 was appended
    BitWriter16 side;                         // side stream being written (compression)
    BitReader16 side_reader;                  // side stream being read (decompression)
    Buffer<uint16_t> side_buffer;
    Buffer<uint8_t> out_pixels;               // reconstructed pixels (decompression only)
    size_t payload_capacity = 0;              // bytes allocated in payload (compression)
    size_t payload_size = 0;                  // compression: bytes used; decompression: read position
    size_t payload_end = 0;                   // decompression: payload length
    Buffer<uint8_t> payload;
    alignas(16) uint8_t lane_masks[8][16] = {};  // byte-selection masks of the vector path
};

// Tile extent for an image extent n: base, or base plus the remainder spread over the tiles.
uint32_t choose_tile_size(uint32_t n, uint32_t base);

// One widening step of the tile rule.
uint32_t widen_tile(uint32_t n, uint32_t t);

// Bit width of plane lengths for a full tile of tile_width x tile_height pixels.
uint8_t length_bits_for_tile(uint32_t tile_width, uint32_t tile_height);

// Number of tiles along an image extent of n with full tiles of t (t > 0).
inline uint64_t tile_count(uint32_t n, uint32_t t) { return (static_cast<uint64_t>(n) + t - 1) / t; }

// Sizes the plane buffers for three planes of up to 2 x max_tile_pixels entries each (plus slack).
[[nodiscard]] bool allocate_planes(CodecState& state, uint64_t max_tile_pixels);

// Before any work on a tile of n pixels: cursors back to the start of each plane, escape areas at n.
void reset_tile(CodecState& state, uint32_t n);

// Prepares the state for compressing `image`: geometry, plane buffers sized for the largest tile the
// image can get, the side stream, the payload and the lane masks. "Unable to allocate memory\n" on failure.
[[nodiscard]] Status setup_compress(CodecState& state, const Image& image);

}  // namespace tilepress::detail
