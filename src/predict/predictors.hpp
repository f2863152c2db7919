// Channel predictors: delta coding and the three-weight linear predictors, encoder and decoder.
//
// Encoders read picture rows and append residuals to channel c's byte plane of a tile scratch;
// decoders read residuals from channel c's 16-bit plane at plane_pos[c] and write picture rows.
// A tile is in image pixels, already clipped to the image.
#pragma once

#include <cstdint>

#include "predict/simd_dispatch.hpp"
#include "predict/tile_work.hpp"

namespace tilepress::detail {

// Prediction from a weighted neighbour sum s (10 fraction bits): 0 for s <= 0, else floor(s / 1024).
// Not clamped to 255: residual v - p absorbs any overshoot.
inline int32_t prediction_from_sum(int32_t s) { return s > 0 ? s >> 10 : 0; }

// Delta coding of channel c: each component against its left neighbour; in column 0 against the
// component above, or raw when the tile starts on row 0. Rows by the loops of `kernels`.
void delta_encode_region(TileWork& work, const PixelRows& pixels, const TileRect& tile, int c, const SimdKernels& kernels);
// delta_encode_region for a tile of one colour throughout (w >= 1): only the first residual of
// each row can be other than 0.
void delta_encode_uniform_region(TileWork& work, const PixelRows& pixels, const TileRect& tile, int c);

void delta_decode_region(const PixelRowsOut& pixels, TileWork& work, const TileRect& tile, int c);

// Predictive coding of channel c (0 red, 1 green, 2 blue). Image row 0 is delta-coded, column 0
// is coded against the pixel above, every other pixel against
//   green: w0 G(x-1,y-1) + w1 G(x,y-1) + w2 G(x-1,y)
//   red:   w0 (R(x-1,y) + R(x,y-1)) + w1 G(x,y) + w2 (G(x-1,y) + G(x,y-1))   (blue likewise with B)
// Rows by the loops of `kernels`: plain, eight pixels per step with SSE4.1, or sixteen with AVX2
// (and then eight with SSE4.1).
void encode_channel(TileWork& work, const PixelRows& pixels, const TileRect& tile, int c, const int16_t weights[3],
                    const SimdKernels& kernels);

// Predictive decoder of channel c; red and blue need the tile's green already rebuilt.
void decode_channel(const PixelRowsOut& pixels, TileWork& work, const TileRect& tile, int c, const int16_t weights[3]);

// The whole tile, all three channels pixel by pixel with the weights of work.model: each channel
// predictive when its weights are not all zero, else delta-coded, exactly as the per-channel
// decoders in the order green, red, blue would rebuild it. With the plain kernels one row at a
// time; otherwise four rows at a time (SSE4.1) where a tile has four rows off image row 0 and at
// least four pixels per row besides column 0, and eight at a time (AVX2) where it has eight such
// rows and eight such pixels.
void decode_tile(const PixelRowsOut& pixels, TileWork& work, const TileRect& tile, const SimdKernels& kernels);

// decode_tile from the tile's residuals of each channel (n each, raster order) and its weights.
void decode_tile_residuals(const PixelRowsOut& pixels, const int16_t* const residuals[3], const int16_t (&weights)[3][3],
                           const TileRect& tile, const SimdKernels& kernels);

}  // namespace tilepress::detail
