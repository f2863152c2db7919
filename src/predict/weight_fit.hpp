// Least-squares fit of each channel's three predictor weights over a tile's own pixels.
#pragma once

#include <cstdint>

#include "predict/tile_work.hpp"

namespace tilepress::detail {

// Pivots below 2^-23 (or NaN) make the normal equations count as singular.
constexpr double CHOLESKY_EPSILON = 1.1920928955078125e-7;

// Solved weights are limited to -5..5 before quantization; a quantized weight of this magnitude or
// more rejects the channel's triple.
constexpr double WEIGHT_LIMIT = 5.0;
constexpr int32_t WEIGHT_REJECT_MAGNITUDE = 4096;

// Solves the symmetric 3 x 3 system `matrix` (row-major; only the diagonal and the upper triangle
// are read) times s = rhs by Cholesky factorization. Returns true with s in rhs, or false (a pivot
// too small) with rhs unchanged. The matrix storage is overwritten by the factor: reciprocal square
// roots of the pivots on the diagonal, l10, l20, l21 below it. The order of the double operations
// is fixed, since the weights it gives go into the archive.
bool cholesky_solve3(double matrix[9], double rhs[3]);

// Limits each solution value to -5..5 (NaN becomes 5), then quantizes it to s x 1024 + 0.5 truncated
// toward zero. Returns true when every |q| < 4096 and not all three are 0.
bool quantize_weights(const double solution[3], int16_t weights[3]);

// Fit of one channel over the tile: samples are the tile's pixels less its first row and column.
// Sets weights[c] and predictor_on[c] of that channel and nothing else; a failed solve or a
// rejected triple leaves three zero weights and predictor_on[c] = 0 (delta coding).
void fit_green(TileModel& model, const PixelRows& pixels, const TileRect& tile);
void fit_red(TileModel& model, const PixelRows& pixels, const TileRect& tile);
void fit_blue(TileModel& model, const PixelRows& pixels, const TileRect& tile);

// Exact sums of the normal equations of one tile, per channel (R, G, B): S00, S01, S02, S11, S12,
// S22, T0, T1, T2.
constexpr int NORMAL_SUMS = 9;
using TileSums = uint64_t[3][NORMAL_SUMS];

// All three channels' sums in one pass over the tile's samples.
void tile_normal_sums_scalar(const PixelRows& pixels, const TileRect& tile, TileSums& out);

// True when every pixel of the tile has the colour of its first pixel.
bool tile_is_uniform(const PixelRows& pixels, const TileRect& tile);

// The sums of `samples` samples that all have one colour (R, G, B): the integers the accumulation
// gives for a uniform tile.
void uniform_tile_sums(const uint8_t colour[3], uint64_t samples, TileSums& out);

// The three fits in one pass over the tile (the sums are exact integers, so the weights and
// flags are those of fit_green, fit_red and fit_blue). Also sets `uniform`. The sums come from
// the accumulation loop of `kernels`.
struct SimdKernels;
void fit_tile(TileModel& model, const PixelRows& pixels, const TileRect& tile, const SimdKernels& kernels);

}  // namespace tilepress::detail
