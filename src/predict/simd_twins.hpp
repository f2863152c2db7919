// Declarations of the SIMD twins, for the files that define them and the dispatch table only.
// Each is callable only at its level (see simd_dispatch.hpp for what each kind of loop does).
#pragma once

#include <cstddef>
#include <cstdint>

#include "predict/simd_dispatch.hpp"

namespace tilepress::detail {

void vector_row_values_sse41(TileWork& work, const uint8_t* row, ptrdiff_t stride, uint32_t m, int32_t lane_max[3][4]);
void vector_row_values_avx2(TileWork& work, const uint8_t* row, ptrdiff_t stride, uint32_t m, int32_t lane_max[3][4]);
void narrow_word_planes_sse41(TileWork& work);
uint32_t unpack_literals_sse41(const uint8_t* bytes, int16_t* residuals, int32_t n);
bool unpack_escaped_sse41(const uint8_t* bytes, int16_t* residuals, int32_t n, int32_t& escape, int32_t length);
void tile_normal_sums_sse41(const PixelRows& pixels, const TileRect& tile, TileSums& out);
void tile_normal_sums_avx2(const PixelRows& pixels, const TileRect& tile, TileSums& out);
uint32_t delta_row_sse41(const uint8_t* q, uint32_t count, int c, ResidualWriter& out);
uint32_t predicted_row_sse41(int c, const uint8_t* pixel, int32_t stride, uint32_t count, const int16_t weights[3],
                             ResidualWriter& out);
uint32_t predicted_row_avx2(int c, const uint8_t* pixel, int32_t stride, uint32_t count, const int16_t weights[3],
                            ResidualWriter& out);
void decode_rows4_sse41(int modes, uint8_t* p, int32_t stride, uint32_t count, const int16_t* const residuals[3],
                        int32_t i0, int32_t row_step, const int16_t (&weights)[3][3]);
void decode_rows8_avx2(int modes, uint8_t* p, int32_t stride, uint32_t count, const int16_t* const residuals[3],
                       int32_t i0, int32_t row_step, const int16_t (&weights)[3][3]);

}  // namespace tilepress::detail
