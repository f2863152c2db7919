// AVX2 tile reconstruction, eight rows at once in a staggered wavefront: the SSE4.1 four-row
// wavefront with eight 32-bit lanes. Lane k rebuilds row k of the group one pixel behind lane
// k - 1; every neighbour comes from a register, lane 0 takes its upper ones from the row above the
// group; the triangles at the start and the end of the group are rebuilt one pixel at a time.
#include "predict/simd_twins.hpp"

#if TILEPRESS_HAVE_SSE41
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "predict/predictors.hpp"
#include "predict/reconstruct_pixel.hpp"

namespace tilepress::detail {

namespace {

constexpr int LANES = 8;

// The vector with every lane moved up by one and `first` in lane 0.
inline __m256i shift_in(__m256i v, int32_t first) {
    const __m256i up_one = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6));
    return _mm256_blend_epi32(up_one, _mm256_set1_epi32(first), 1);
}

// (max(0, s) >> 10) + residual, as a byte.
inline __m256i predicted(__m256i s, __m256i residual, __m256i byte) {
    return _mm256_and_si256(_mm256_add_epi32(_mm256_srai_epi32(_mm256_max_epi32(s, _mm256_setzero_si256()), 10), residual), byte);
}

inline __m256i weighted(__m256i w0, __m256i a, __m256i w1, __m256i b, __m256i w2, __m256i c) {
    return _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(w0, a), _mm256_mullo_epi32(w1, b)), _mm256_mullo_epi32(w2, c));
}

template <bool PR, bool PG, bool PB>
void decode_rows8(uint8_t* p, ptrdiff_t stride, uint32_t count, const int16_t* const residuals[3], int32_t i0,
                  int32_t row_step, const int16_t (&weights)[3][3]) {
    int32_t w[3][3];
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) w[c][k] = weights[c][k];
    const int16_t* res[LANES][3];  // per row of the group and channel, the residual of the row's pixel 0
    uint8_t* row[LANES];
    for (int k = 0; k < LANES; ++k) {
        row[k] = p + k * stride;
        for (int c = 0; c < 3; ++c) res[k][c] = residuals[c] + i0 + k * row_step;
    }
    const auto one = [&](int k, uint32_t x) {
        decode_one<PR, PG, PB>(row[k] + 3 * static_cast<size_t>(x), stride, res[k][RED][x], res[k][GREEN][x],
                               res[k][BLUE][x], w);
    };
    // Start: the pixels before the first step in which all eight lanes have one.
    for (int k = 0; k < LANES - 1; ++k)
        for (uint32_t x = 0; x < static_cast<uint32_t>(LANES - 1 - k); ++x) one(k, x);

    // Lane k of `left_*` holds pixel t - 1 - k of row k (the outputs of the previous step), lane k
    // of `left2_g` the green of pixel t - 2 - k (lane 7's is never used); lanes that would lie
    // left of the group read the decoded pixels there.
    const auto component = [&](int k, int32_t x, int c) { return static_cast<int32_t>(row[k][3 * x + c]); };
    alignas(32) int32_t start[4][LANES];
    for (int k = 0; k < LANES; ++k) {
        for (int c = 0; c < 3; ++c) start[c][k] = component(k, LANES - 2 - k, c);
        start[3][k] = k < LANES - 1 ? component(k, LANES - 3 - k, GREEN) : 0;
    }
    __m256i left_r = _mm256_load_si256(reinterpret_cast<const __m256i*>(start[RED]));
    __m256i left_g = _mm256_load_si256(reinterpret_cast<const __m256i*>(start[GREEN]));
    __m256i left_b = _mm256_load_si256(reinterpret_cast<const __m256i*>(start[BLUE]));
    __m256i left2_g = _mm256_load_si256(reinterpret_cast<const __m256i*>(start[3]));

    const __m256i byte = _mm256_set1_epi32(0xFF);
    __m256i wv[3][3];
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) wv[c][k] = _mm256_set1_epi32(w[c][k]);
    const uint8_t* above = p - stride;

    // One step: lane k rebuilds pixel t - k of row k from the staged residuals of the step. A
    // lane's three bytes are stored as one 4-byte word whose last byte falls on the lane's next
    // pixel, not rebuilt yet; only lane 0's last step stores exactly three bytes.
    const auto step = [&](uint32_t t, const int16_t* const staged[3], bool last) {
        const uint8_t* a = above + 3 * static_cast<size_t>(t);
        const __m256i up_r = shift_in(left_r, a[0]);
        const __m256i up_g = shift_in(left_g, a[1]);
        const __m256i up_b = shift_in(left_b, a[2]);
        const __m256i up_left_g = shift_in(left2_g, a[-2]);
        const auto residual = [&](int c) {
            return _mm256_cvtepi16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(staged[c])));
        };
        __m256i g, r, b;
        if constexpr (PG) {
            g = predicted(weighted(wv[GREEN][0], up_left_g, wv[GREEN][1], up_g, wv[GREEN][2], left_g), residual(GREEN), byte);
        } else {
            g = _mm256_and_si256(_mm256_add_epi32(left_g, residual(GREEN)), byte);
        }
        const __m256i pair = _mm256_add_epi32(left_g, up_g);
        if constexpr (PR) {
            r = predicted(weighted(wv[RED][0], _mm256_add_epi32(left_r, up_r), wv[RED][1], g, wv[RED][2], pair), residual(RED), byte);
        } else {
            r = _mm256_and_si256(_mm256_add_epi32(left_r, residual(RED)), byte);
        }
        if constexpr (PB) {
            b = predicted(weighted(wv[BLUE][0], _mm256_add_epi32(left_b, up_b), wv[BLUE][1], g, wv[BLUE][2], pair), residual(BLUE),
                          byte);
        } else {
            b = _mm256_and_si256(_mm256_add_epi32(left_b, residual(BLUE)), byte);
        }
        alignas(32) uint32_t px[LANES];
        _mm256_store_si256(reinterpret_cast<__m256i*>(px),
                           _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(g, 8)), _mm256_slli_epi32(b, 16)));
        std::memcpy(row[0] + 3 * static_cast<size_t>(t), &px[0], last ? 3 : 4);
        for (int k = 1; k < LANES; ++k) std::memcpy(row[k] + 3 * static_cast<size_t>(t - static_cast<uint32_t>(k)), &px[k], 4);
        left2_g = left_g;
        left_r = r;
        left_g = g;
        left_b = b;
    };

    // The steps in chunks: first the chunk's residuals are staged (lane k of step t takes the
    // residual of row k's pixel t - k) with eight-by-eight transposes, then the chunk's steps run.
    // Staging may read up to seven residuals past a row's last pixel; they lie inside the plane
    // buffer and their lanes are never used.
    constexpr uint32_t CHUNK_STEPS = 64;
    alignas(16) int16_t staged[3][LANES * CHUNK_STEPS];
    for (uint32_t t0 = LANES - 1; t0 < count; t0 += CHUNK_STEPS) {
        const uint32_t steps = count - t0 < CHUNK_STEPS ? count - t0 : CHUNK_STEPS;
        for (int c = 0; c < 3; ++c) {
            for (uint32_t j = 0; j < steps; j += 8) {
                __m128i v[8];
                for (int k = 0; k < LANES; ++k)
                    v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(res[k][c] + t0 + j - static_cast<uint32_t>(k)));
                const __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
                const __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
                const __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
                const __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
                const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
                const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
                const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
                const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
                __m128i* out = reinterpret_cast<__m128i*>(staged[c] + LANES * j);
                _mm_store_si128(out + 0, _mm_unpacklo_epi64(b0, b4));
                _mm_store_si128(out + 1, _mm_unpackhi_epi64(b0, b4));
                _mm_store_si128(out + 2, _mm_unpacklo_epi64(b1, b5));
                _mm_store_si128(out + 3, _mm_unpackhi_epi64(b1, b5));
                _mm_store_si128(out + 4, _mm_unpacklo_epi64(b2, b6));
                _mm_store_si128(out + 5, _mm_unpackhi_epi64(b2, b6));
                _mm_store_si128(out + 6, _mm_unpacklo_epi64(b3, b7));
                _mm_store_si128(out + 7, _mm_unpackhi_epi64(b3, b7));
            }
        }
        const bool final_chunk = t0 + steps == count;
        const uint32_t wide_steps = final_chunk ? steps - 1 : steps;
        const int16_t* at[3] = {staged[RED], staged[GREEN], staged[BLUE]};
        for (uint32_t j = 0; j < wide_steps; ++j) {
            step(t0 + j, at, false);
            for (int c = 0; c < 3; ++c) at[c] += LANES;
        }
        if (final_chunk) step(count - 1, at, true);
    }
    // End: the pixels of rows 1 to 7 after the last step.
    for (int k = 1; k < LANES; ++k)
        for (uint32_t x = count - static_cast<uint32_t>(k); x < count; ++x) one(k, x);
}

using Rows8 = void (*)(uint8_t*, ptrdiff_t, uint32_t, const int16_t* const[3], int32_t, int32_t, const int16_t (&)[3][3]);

// Indexed by predictive red | green << 1 | blue << 2.
constexpr Rows8 ROWS8[8] = {
    decode_rows8<false, false, false>, decode_rows8<true, false, false>, decode_rows8<false, true, false>,
    decode_rows8<true, true, false>,   decode_rows8<false, false, true>, decode_rows8<true, false, true>,
    decode_rows8<false, true, true>,   decode_rows8<true, true, true>,
};

}  // namespace

void decode_rows8_avx2(int modes, uint8_t* p, int32_t stride, uint32_t count, const int16_t* const residuals[3],
                       int32_t i0, int32_t row_step, const int16_t (&weights)[3][3]) {
    ROWS8[modes & 7](p, stride, count, residuals, i0, row_step, weights);
}

}  // namespace tilepress::detail
#endif
