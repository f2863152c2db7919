// Residuals to plane bytes and back: zigzag values, escape markers and the escape area of a plane.
//
// A plane of a tile of n pixels is n main-area bytes in raster order, then one escape byte per
// escaped pixel in the same order. Main-area byte: the zigzag value z itself when z <= 250, else the
// marker 251 + (z >> 8) with z & 255 in the escape area. Markers 251..255 cover z up to 1279.
#pragma once

#include <cstdint>

#include "predict/tile_work.hpp"

namespace tilepress::detail {

constexpr uint32_t LARGEST_LITERAL = 250;      // zigzag values up to this stand for themselves
constexpr uint32_t ESCAPE_MARKER_BASE = 251;   // marker = base + high part of the zigzag value
constexpr uint32_t LARGEST_ZIGZAG = 1279;      // marker 255 with escape byte 255
constexpr int32_t SMALLEST_RESIDUAL = -640;    // the residual whose zigzag value is 1279

// 0 -> 0, -1 -> 1, 1 -> 2, -2 -> 3, ...
// Written as (2d) ^ (d >> 31), which gives 2d for d >= 0 and -2d - 1 for d < 0 without a branch
// on the sign (residuals' signs are hard to predict).
inline uint32_t zigzag(int32_t d) { return (static_cast<uint32_t>(d) << 1) ^ static_cast<uint32_t>(d >> 31); }

// Inverse of zigzag.
// (z >> 1) ^ -(z & 1): z / 2 for even z, -(z + 1) / 2 for odd z.
inline int32_t unzigzag(uint32_t z) { return static_cast<int32_t>((z >> 1) ^ (0u - (z & 1))); }

// Appends residual d to channel c's byte plane at plane_pos[c], escaping it to escape_pos[c] when its
// zigzag value is above 250. A value beyond the representable range sets range_exceeded[c]; the
// plane then holds no valid bytes and the residual pass codes the channel again in delta coding.
inline void append_residual(TileWork& work, int c, int32_t d) {
    uint8_t* plane = work.byte_plane(c);
    uint32_t z = zigzag(d);
    if (z > LARGEST_LITERAL) {
        plane[work.escape_pos[c]++] = static_cast<uint8_t>(z & 255);
        if (z > LARGEST_ZIGZAG) work.range_exceeded[c] = 1;
        z = ESCAPE_MARKER_BASE + (z >> 8);
    }
    plane[work.plane_pos[c]++] = static_cast<uint8_t>(z);
}

// The scalar encoders' cursor over channel c's byte plane, held in locals for a whole region:
// the plane's byte stores could alias the state's cursors, which would otherwise be stored and
// reloaded around every residual. Gives the bytes of append_residual without a branch: the low
// byte of z is written to the escape area for every residual and kept only for escaped ones.
// That extra byte lands on the next free escape position, below 2n since at most n - 1 escapes
// precede the last residual, and is overwritten or lies beyond the plane's length.
struct ResidualWriter {
    uint8_t* plane;
    int32_t pos;
    int32_t escape;
    uint32_t largest;  // the largest zigzag value appended

    ResidualWriter(TileWork& work, int c)
        : plane(work.byte_plane(c)),
          pos(work.plane_pos[c]),
          escape(work.escape_pos[c]),
          largest(0) {}

    void append(int32_t d) {
        const uint32_t z = zigzag(d);
        const bool escaped = z > LARGEST_LITERAL;
        plane[escape] = static_cast<uint8_t>(z & 255);
        escape += escaped ? 1 : 0;
        plane[pos++] = static_cast<uint8_t>(escaped ? ESCAPE_MARKER_BASE + (z >> 8) : z);
        largest = largest > z ? largest : z;
    }

    // Puts the cursors back into the scratch (and the range check into range_exceeded[c]).
    void finish(TileWork& work, int c) const {
        work.plane_pos[c] = pos;
        work.escape_pos[c] = escape;
        if (largest > LARGEST_ZIGZAG) work.range_exceeded[c] = 1;
    }
};

// Vector path, once per row: the row's first `count` zigzag values start at row_pos in each 16-bit
// plane; lane_max holds per channel (R, G, B) four running maxima of the values stored since that
// channel's last rewrite. For every channel whose maxima exceed 250, moves the low bytes of the
// row's values above 250 to the channel's escape area at plane_length[c], puts the markers in their
// place and clears the channel's maxima.
void escape_row_words(TileWork& work, uint32_t count, int32_t lane_max[3][4]);

// Vector path, once per tile: the first plane_length[c] 16-bit values of each channel, narrowed to
// their low bytes, become the byte planes (the plain loop; the SSE4.1 twin is in the kernel table).
void narrow_word_planes_scalar(TileWork& work);

// Decoder fast path: n plane bytes, all taken as literal zigzag values, become n residuals.
// Returns the largest byte, so that the caller can refuse a plane with a marker in it.
uint32_t unpack_literals_scalar(const uint8_t* bytes, int16_t* residuals, int32_t n);

// The plain conversion of n plane bytes with markers into residuals, escape bytes taken from
// `escape` on (below `length`); false for a marker whose escape byte is missing.
bool unpack_escaped_scalar(const uint8_t* bytes, int16_t* residuals, int32_t n, int32_t& escape, int32_t length);

struct SimdKernels;

// Decoder: turns channel c's decoded byte plane (plane_length[c] bytes, n = escape_pos[c] of them
// main area) into n signed residuals in its 16-bit plane, with the loops of `kernels`. Returns false
// for a damaged plane: a marker without an escape byte left, also in a plane of exactly n bytes.
[[nodiscard]] bool unpack_plane(TileWork& work, int c, const SimdKernels& kernels);

// The conversion of unpack_plane for a plane of `length` bytes, n of them main area, into
// `residuals` (n entries) anywhere.
[[nodiscard]] bool unpack_plane_into(const uint8_t* bytes, int32_t n, int32_t length, int16_t* residuals,
                                     const SimdKernels& kernels);

// True when a plane of `length` bytes, n of them main area, has an escape byte for each of its
// markers: exactly when unpack_plane_into succeeds on it.
[[nodiscard]] bool plane_escapes_complete(const uint8_t* bytes, uint32_t n, uint32_t length);

// The escape-aware conversion of unpack_plane; consumes the escape area through escape_pos[c].
[[nodiscard]] bool unpack_plane_escaped(TileWork& work, int c, const SimdKernels& kernels);

}  // namespace tilepress::detail
