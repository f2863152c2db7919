// The compressor's residual pass: a tile's pixels become its three residual planes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "predict/simd_dispatch.hpp"
#include "predict/tile_work.hpp"

namespace tilepress::detail {

// Byte-selection masks of the vector path (0x80 selects a zero byte). Masks 0 to 5 gather one
// component of four pixels into four zero-extended 32-bit lanes from a 16-byte load that starts at
// the left neighbour of the first pixel: red of the left neighbours (bytes 0, 3, 6, 9), red of the
// pixels (3, 6, 9, 12), then the same for green and blue. Mask 6 marks the low 8 bytes; mask 7 packs
// the low 16 bits of four 32-bit lanes into four consecutive 16-bit values.
alignas(16) inline constexpr uint8_t LANE_MASKS[8][16] = {
    {0, 0x80, 0x80, 0x80, 3, 0x80, 0x80, 0x80, 6, 0x80, 0x80, 0x80, 9, 0x80, 0x80, 0x80},
    {3, 0x80, 0x80, 0x80, 6, 0x80, 0x80, 0x80, 9, 0x80, 0x80, 0x80, 12, 0x80, 0x80, 0x80},
    {1, 0x80, 0x80, 0x80, 4, 0x80, 0x80, 0x80, 7, 0x80, 0x80, 0x80, 10, 0x80, 0x80, 0x80},
    {4, 0x80, 0x80, 0x80, 7, 0x80, 0x80, 0x80, 10, 0x80, 0x80, 0x80, 13, 0x80, 0x80, 0x80},
    {2, 0x80, 0x80, 0x80, 5, 0x80, 0x80, 0x80, 8, 0x80, 0x80, 0x80, 11, 0x80, 0x80, 0x80},
    {5, 0x80, 0x80, 0x80, 8, 0x80, 0x80, 0x80, 11, 0x80, 0x80, 0x80, 14, 0x80, 0x80, 0x80},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 1, 4, 5, 8, 9, 12, 13, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
};

// Fills the three planes of the tile after the fit (model set), with the cursors freshly reset.
// Interior tiles with all three predictors on go through the vector path (vector_path = 1, lengths
// in plane_length); the others through the per-channel encoders, green, red, blue (vector_path = 0,
// lengths in escape_pos). A predicted channel that would give a residual below -640 is rejected like
// a failed fit (weights 0, predictor_on 0) and the tile is coded again with it in delta coding.
// The loops are those of `kernels`.
void residual_pass(TileWork& work, const PixelRows& pixels, const TileRect& tile, const SimdKernels& kernels);

// The vector path alone: four pixels per step, all three channels together; x0 > 0 and y0 > 0.
void residual_pass_vector(TileWork& work, const PixelRows& pixels, const TileRect& tile, const SimdKernels& kernels);

// The scalar path alone: each channel in its own mode (predictive when predictor_on[c], else delta).
void residual_pass_scalar(TileWork& work, const PixelRows& pixels, const TileRect& tile, const SimdKernels& kernels);

// Vector path, one row: zigzag values of the row's first m pixels (m a multiple of 4) for the three
// channels, stored at row_pos of the 16-bit planes, with the running maxima raised lane by lane.
// The plain rendering (the twins are in the kernel table).
void vector_row_values_scalar(TileWork& work, const uint8_t* row, ptrdiff_t stride, uint32_t m, int32_t lane_max[3][4]);

// Vector path, one row: pixels m to w - 1 one at a time, escapes written at once.
void vector_row_tail(TileWork& work, const uint8_t* row, ptrdiff_t stride, uint32_t m, uint32_t w);

}  // namespace tilepress::detail
