// SSE4.1 tile reconstruction, four rows at once in a staggered wavefront: lane k of each vector
// rebuilds row k of the group, one pixel behind lane k - 1, so that a lane's upper and upper-left
// neighbours are what lane k - 1 produced one and two steps earlier, and its left neighbour what it
// produced itself one step earlier. Every neighbour comes from a register; lane 0 takes its upper
// ones from the row above the group. The triangles at the start and the end of the group, where
// not all four lanes have a pixel, are rebuilt one pixel at a time.
#include "predict/simd_twins.hpp"

#if TILEPRESS_HAVE_SSE41
#include <smmintrin.h>

#include <cstddef>
#include <cstring>

#include "predict/predictors.hpp"
#include "predict/reconstruct_pixel.hpp"

namespace tilepress::detail {

namespace {

// The vector with every lane moved up by one and `first` in lane 0.
inline __m128i shift_in(__m128i v, int32_t first) { return _mm_insert_epi32(_mm_slli_si128(v, 4), first, 0); }

// (max(0, s) >> 10) + residual, as a byte.
inline __m128i predicted(__m128i s, __m128i residual, __m128i byte) {
    return _mm_and_si128(_mm_add_epi32(_mm_srai_epi32(_mm_max_epi32(s, _mm_setzero_si128()), 10), residual), byte);
}

template <bool PR, bool PG, bool PB>
void decode_rows4(uint8_t* p, ptrdiff_t stride, uint32_t count, const int16_t* const residuals[3], int32_t i0,
                  int32_t row_step, const int16_t (&weights)[3][3]) {
    int32_t w[3][3];
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) w[c][k] = weights[c][k];
    const int16_t* res[4][3];  // per row of the group and channel, the residual of the row's pixel 0
    uint8_t* row[4];
    for (int k = 0; k < 4; ++k) {
        row[k] = p + k * stride;
        for (int c = 0; c < 3; ++c) res[k][c] = residuals[c] + i0 + k * row_step;
    }
    const auto one = [&](int k, uint32_t x) {
        decode_one<PR, PG, PB>(row[k] + 3 * static_cast<size_t>(x), stride, res[k][RED][x], res[k][GREEN][x],
                               res[k][BLUE][x], w);
    };
    // Start: the pixels before the first step in which all four lanes have one.
    for (int k = 0; k < 3; ++k)
        for (uint32_t x = 0; x < static_cast<uint32_t>(3 - k); ++x) one(k, x);

    // Lane k of `left_*` holds pixel t - 1 - k of row k (the outputs of the previous step), lane k
    // of `left2_g` the green of pixel t - 2 - k; lanes that would lie left of the group read the
    // decoded pixels there.
    const auto component = [&](int k, int32_t x, int c) { return static_cast<int32_t>(row[k][3 * x + c]); };
    __m128i left_r = _mm_setr_epi32(component(0, 2, 0), component(1, 1, 0), component(2, 0, 0), component(3, -1, 0));
    __m128i left_g = _mm_setr_epi32(component(0, 2, 1), component(1, 1, 1), component(2, 0, 1), component(3, -1, 1));
    __m128i left_b = _mm_setr_epi32(component(0, 2, 2), component(1, 1, 2), component(2, 0, 2), component(3, -1, 2));
    __m128i left2_g = _mm_setr_epi32(component(0, 1, 1), component(1, 0, 1), component(2, -1, 1), 0);

    const __m128i byte = _mm_set1_epi32(0xFF);
    __m128i wv[3][3];
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) wv[c][k] = _mm_set1_epi32(w[c][k]);
    const uint8_t* above = p - stride;

    // One step: lane k rebuilds pixel t - k of row k. `staged` holds, per channel, the four lanes'
    // residuals of this step side by side. A lane's three bytes are stored as one 4-byte word whose
    // last byte falls on the lane's next pixel, not rebuilt yet (it is written by the lane's next
    // step or by the end triangle); only lane 0's last step, whose next pixel lies outside the
    // group, stores exactly three bytes.
    const auto step = [&](uint32_t t, const int16_t* const staged[3], bool last) {
        const uint8_t* a = above + 3 * static_cast<size_t>(t);
        const __m128i up_r = shift_in(left_r, a[0]);
        const __m128i up_g = shift_in(left_g, a[1]);
        const __m128i up_b = shift_in(left_b, a[2]);
        const __m128i up_left_g = shift_in(left2_g, a[-2]);
        const auto residual = [&](int c) {
            return _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(staged[c])));
        };
        __m128i g, r, b;
        if constexpr (PG) {
            const __m128i s = _mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(wv[GREEN][0], up_left_g), _mm_mullo_epi32(wv[GREEN][1], up_g)),
                                            _mm_mullo_epi32(wv[GREEN][2], left_g));
            g = predicted(s, residual(GREEN), byte);
        } else {
            g = _mm_and_si128(_mm_add_epi32(left_g, residual(GREEN)), byte);
        }
        const __m128i pair = _mm_add_epi32(left_g, up_g);
        if constexpr (PR) {
            const __m128i s = _mm_add_epi32(
                _mm_add_epi32(_mm_mullo_epi32(wv[RED][0], _mm_add_epi32(left_r, up_r)), _mm_mullo_epi32(wv[RED][1], g)),
                _mm_mullo_epi32(wv[RED][2], pair));
            r = predicted(s, residual(RED), byte);
        } else {
            r = _mm_and_si128(_mm_add_epi32(left_r, residual(RED)), byte);
        }
        if constexpr (PB) {
            const __m128i s = _mm_add_epi32(
                _mm_add_epi32(_mm_mullo_epi32(wv[BLUE][0], _mm_add_epi32(left_b, up_b)), _mm_mullo_epi32(wv[BLUE][1], g)),
                _mm_mullo_epi32(wv[BLUE][2], pair));
            b = predicted(s, residual(BLUE), byte);
        } else {
            b = _mm_and_si128(_mm_add_epi32(left_b, residual(BLUE)), byte);
        }
        // Lane k: R | G << 8 | B << 16, pixel t - k of row k.
        alignas(16) uint32_t px[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(px),
                        _mm_or_si128(_mm_or_si128(r, _mm_slli_epi32(g, 8)), _mm_slli_epi32(b, 16)));
        std::memcpy(row[0] + 3 * static_cast<size_t>(t), &px[0], last ? 3 : 4);
        std::memcpy(row[1] + 3 * static_cast<size_t>(t - 1), &px[1], 4);
        std::memcpy(row[2] + 3 * static_cast<size_t>(t - 2), &px[2], 4);
        std::memcpy(row[3] + 3 * static_cast<size_t>(t - 3), &px[3], 4);
        left2_g = left_g;
        left_r = r;
        left_g = g;
        left_b = b;
    };

    // The steps in chunks: first the chunk's residuals are staged (lane k of step t takes the
    // residual of row k's pixel t - k), eight steps per transpose, then the chunk's steps run.
    // Staging may read up to seven residuals past a row's last pixel; they lie inside the plane
    // buffer and their lanes are never used.
    constexpr uint32_t CHUNK_STEPS = 64;
    alignas(16) int16_t staged[3][4 * CHUNK_STEPS];
    for (uint32_t t0 = 3; t0 < count; t0 += CHUNK_STEPS) {
        const uint32_t steps = count - t0 < CHUNK_STEPS ? count - t0 : CHUNK_STEPS;
        for (int c = 0; c < 3; ++c) {
            for (uint32_t j = 0; j < steps; j += 8) {
                const auto lane = [&](int k) {
                    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(res[k][c] + t0 + j - static_cast<uint32_t>(k)));
                };
                const __m128i r0 = lane(0), r1 = lane(1), r2 = lane(2), r3 = lane(3);
                const __m128i lo01 = _mm_unpacklo_epi16(r0, r1), hi01 = _mm_unpackhi_epi16(r0, r1);
                const __m128i lo23 = _mm_unpacklo_epi16(r2, r3), hi23 = _mm_unpackhi_epi16(r2, r3);
                __m128i* out = reinterpret_cast<__m128i*>(staged[c] + 4 * j);
                _mm_store_si128(out + 0, _mm_unpacklo_epi32(lo01, lo23));
                _mm_store_si128(out + 1, _mm_unpackhi_epi32(lo01, lo23));
                _mm_store_si128(out + 2, _mm_unpacklo_epi32(hi01, hi23));
                _mm_store_si128(out + 3, _mm_unpackhi_epi32(hi01, hi23));
            }
        }
        const bool final_chunk = t0 + steps == count;
        const uint32_t wide_steps = final_chunk ? steps - 1 : steps;
        const int16_t* at[3] = {staged[RED], staged[GREEN], staged[BLUE]};
        for (uint32_t j = 0; j < wide_steps; ++j) {
            step(t0 + j, at, false);
            for (int c = 0; c < 3; ++c) at[c] += 4;
        }
        if (final_chunk) step(count - 1, at, true);
    }
    // End: the pixels of rows 1 to 3 after the last step.
    for (int k = 1; k < 4; ++k)
        for (uint32_t x = count - static_cast<uint32_t>(k); x < count; ++x) one(k, x);
}

using Rows4 = void (*)(uint8_t*, ptrdiff_t, uint32_t, const int16_t* const[3], int32_t, int32_t, const int16_t (&)[3][3]);

// Indexed by predictive red | green << 1 | blue << 2.
constexpr Rows4 ROWS4[8] = {
    decode_rows4<false, false, false>, decode_rows4<true, false, false>, decode_rows4<false, true, false>,
    decode_rows4<true, true, false>,   decode_rows4<false, false, true>, decode_rows4<true, false, true>,
    decode_rows4<false, true, true>,   decode_rows4<true, true, true>,
};

}  // namespace

void decode_rows4_sse41(int modes, uint8_t* p, int32_t stride, uint32_t count, const int16_t* const residuals[3],
                        int32_t i0, int32_t row_step, const int16_t (&weights)[3][3]) {
    ROWS4[modes & 7](p, stride, count, residuals, i0, row_step, weights);
}

}  // namespace tilepress::detail
#endif
