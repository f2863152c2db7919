// Run-time choice between the plain loops and their SSE4.1 twins. The twins give the same bytes;
// the plain loops are in every build and run where the CPU (or the build) lacks the instructions.
#pragma once

#include <cstdint>

#include "image/codec_state.hpp"
#include "predict/weight_fit.hpp"

namespace tilepress::detail {

// True when this build carries the AVX2 twins and the CPU can run them (checked once).
inline bool simd_avx2_available() {
#if TILEPRESS_HAVE_SSE41
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}

// True when this build carries the SSE4.1 twins and the CPU can run them (checked once).
inline bool simd_sse41_available() {
#if TILEPRESS_HAVE_SSE41
    static const bool available = __builtin_cpu_supports("sse4.1");
    return available;
#else
    return false;
#endif
}

// Which twins a caller wants: the plain loops, the SSE4.1 ones, or the AVX2 ones where there are
// such (and the SSE4.1 ones elsewhere).
enum class SimdLevel : uint8_t { plain, sse41, avx2 };

// The widest level that this build and CPU run.
inline SimdLevel simd_best_level() {
    return simd_avx2_available() ? SimdLevel::avx2 : simd_sse41_available() ? SimdLevel::sse41 : SimdLevel::plain;
}

// The twins. Only callable when simd_sse41_available() is true.
void vector_row_values_sse41(CodecState& state, const uint8_t* row, uint32_t m, int32_t lane_max[3][4]);
void narrow_word_planes_sse41(CodecState& state);
// n literal plane bytes to residuals; returns the largest byte seen.
uint32_t unpack_literals_sse41(const uint8_t* bytes, int16_t* residuals, int32_t n);
// The weight fit's sums for all three channels; the same integers as tile_normal_sums_scalar.
void tile_normal_sums_sse41(const CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, TileSums& out);
// The same sums with AVX2; only callable when simd_avx2_available() is true.
void tile_normal_sums_avx2(const CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, TileSums& out);
void vector_row_values_avx2(CodecState& state, const uint8_t* row, uint32_t m, int32_t lane_max[3][4]);

// n plane bytes with markers to residuals, escape bytes taken from `escape` on (below `length`);
// false for a marker whose escape byte is missing. The same results as the plain conversion.
bool unpack_escaped_sse41(const uint8_t* bytes, int16_t* residuals, int32_t n, int32_t& escape, int32_t length);

struct ResidualWriter;
// Delta coding of `count` components of one channel c from q (a component in a row; its left
// neighbour 3 bytes before it) into `out`, sixteen per step: returns how many it coded (a multiple
// of 16), the caller codes the rest. Delta residuals never leave the representable range.
uint32_t delta_row_sse41(const uint8_t* q, uint32_t count, int c, ResidualWriter& out);

// Predictive coding of channel c for `count` pixels of a row from `pixel` (its red component; the
// pixel has all three neighbours) into `out`, eight per step: returns how many it coded (a
// multiple of 8), the caller codes the rest; out.largest takes the largest zigzag value.
uint32_t predicted_row_sse41(int c, const uint8_t* pixel, int32_t stride, uint32_t count, const int16_t weights[3],
                             ResidualWriter& out);

// The same, sixteen pixels per step with AVX2; only callable when simd_avx2_available() is true.
uint32_t predicted_row_avx2(int c, const uint8_t* pixel, int32_t stride, uint32_t count, const int16_t weights[3],
                            ResidualWriter& out);

// Tile reconstruction, four rows from p on (the row above them and the pixels left of them
// already rebuilt, none on image row 0), `count` >= 4 pixels each; residual of row k's pixel x at
// index i0 + k * row_step + x of each channel's plane. modes: bit c set when channel c is
// predictive (else delta-coded against the left neighbour).
void decode_rows4_sse41(int modes, uint8_t* p, int32_t stride, uint32_t count, const int16_t* const residuals[3],
                        int32_t i0, int32_t row_step, const int16_t (&weights)[3][3]);

// The same for eight rows with AVX2, `count` >= 8; only callable when simd_avx2_available() is true.
void decode_rows8_avx2(int modes, uint8_t* p, int32_t stride, uint32_t count, const int16_t* const residuals[3],
                       int32_t i0, int32_t row_step, const int16_t (&weights)[3][3]);

}  // namespace tilepress::detail
