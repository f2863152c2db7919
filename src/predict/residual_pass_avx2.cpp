// AVX2 twin of the vector path's row loop: eight pixels per step (two groups of four, one in
// each 128-bit half, with the same byte shuffles), the three channels together; a last group of
// four takes 128-bit instructions.
#include "predict/simd_twins.hpp"

#if TILEPRESS_HAVE_SSE41
#include <immintrin.h>

#include <cstddef>

#include "predict/residual_pass.hpp"

namespace tilepress::detail {

namespace {

inline __m128i gather(__m128i v, __m128i mask) { return _mm_shuffle_epi8(v, mask); }
inline __m256i gather(__m256i v, __m256i mask) { return _mm256_shuffle_epi8(v, mask); }

// Prediction p = max(0, s) >> 10, residual d = v - p, zigzag z = 2|d| - (d < 0).
inline __m128i zigzag_of(__m128i value, __m128i sum) {
    const __m128i p = _mm_srai_epi32(_mm_max_epi32(sum, _mm_setzero_si128()), 10);
    const __m128i d = _mm_sub_epi32(value, p);
    return _mm_add_epi32(_mm_slli_epi32(_mm_abs_epi32(d), 1), _mm_srai_epi32(d, 31));
}
inline __m256i zigzag_of(__m256i value, __m256i sum) {
    const __m256i p = _mm256_srai_epi32(_mm256_max_epi32(sum, _mm256_setzero_si256()), 10);
    const __m256i d = _mm256_sub_epi32(value, p);
    return _mm256_add_epi32(_mm256_slli_epi32(_mm256_abs_epi32(d), 1), _mm256_srai_epi32(d, 31));
}

inline __m128i weighted(__m128i w0, __m128i a, __m128i w1, __m128i b, __m128i w2, __m128i c) {
    return _mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(w0, a), _mm_mullo_epi32(w1, b)), _mm_mullo_epi32(w2, c));
}
inline __m256i weighted(__m256i w0, __m256i a, __m256i w1, __m256i b, __m256i w2, __m256i c) {
    return _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(w0, a), _mm256_mullo_epi32(w1, b)),
                            _mm256_mullo_epi32(w2, c));
}

inline __m256i load_pair(const uint8_t* low, const uint8_t* high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

inline __m128i add32(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
inline __m256i add32(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }

// The zigzag values z[0..2] (red, green, blue) of one group of pixels: four in a 128-bit vector,
// or two groups of four in a 256-bit one; from the loads at the left neighbours in the pixels'
// row and in the row above.
#define TILEPRESS_GROUP_VALUES(V)                                                                            \
    inline void group_values(V cur, V up, const V* masks, const V (&w)[3][3], V z[3]) {                      \
        const V g = gather(cur, masks[3]);                                                                   \
        const V g_left = gather(cur, masks[2]);                                                              \
        const V g_up = gather(up, masks[3]);                                                                 \
        const V g_up_left = gather(up, masks[2]);                                                            \
        const V green_pair = add32(g_left, g_up);                                                            \
        const V red_pair = add32(gather(cur, masks[0]), gather(up, masks[1]));                               \
        const V blue_pair = add32(gather(cur, masks[4]), gather(up, masks[5]));                              \
        z[0] = zigzag_of(gather(cur, masks[1]), weighted(w[0][0], red_pair, w[0][1], g, w[0][2], green_pair)); \
        z[1] = zigzag_of(g, weighted(w[1][0], g_up_left, w[1][1], g_up, w[1][2], g_left));                   \
        z[2] = zigzag_of(gather(cur, masks[5]), weighted(w[2][0], blue_pair, w[2][1], g, w[2][2], green_pair)); \
    }
TILEPRESS_GROUP_VALUES(__m128i)
TILEPRESS_GROUP_VALUES(__m256i)
#undef TILEPRESS_GROUP_VALUES

}  // namespace

void vector_row_values_avx2(TileWork& work, const uint8_t* row, ptrdiff_t stride, uint32_t m, int32_t lane_max[3][4]) {
    __m128i masks[8];
    __m256i wide_masks[8];
    for (int i = 0; i < 8; ++i) {
        masks[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(LANE_MASKS[i]));
        wide_masks[i] = _mm256_broadcastsi128_si256(masks[i]);
    }
    __m128i w[3][3];
    __m256i wide_w[3][3];
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) {
            w[c][k] = _mm_set1_epi32(work.model.weights[c][k]);
            wide_w[c][k] = _mm256_set1_epi32(work.model.weights[c][k]);
        }
    __m128i top[3];
    __m256i wide_top[3];
    for (int c = 0; c < 3; ++c) {
        top[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane_max[c]));
        wide_top[c] = _mm256_setzero_si256();
    }
    uint16_t* planes[3];
    planes[0] = work.word_planes.data + work.row_pos;
    planes[1] = planes[0] + work.plane_stride;
    planes[2] = planes[1] + work.plane_stride;
    // As in the SSE4.1 twin, each 16-byte load starts at the left neighbour of its group's first
    // pixel; its last byte is the next pixel's, or the image's spare bytes.
    const uint8_t* left = row - 3;
    uint32_t j = 0;
    for (; j + 8 <= m; j += 8) {
        const uint8_t* at = left + 3 * static_cast<size_t>(j);
        __m256i z[3];
        group_values(load_pair(at, at + 12), load_pair(at - stride, at + 12 - stride), wide_masks, wide_w, z);
        for (int c = 0; c < 3; ++c) {
            wide_top[c] = _mm256_max_epi32(wide_top[c], z[c]);
            // Four 16-bit values at the bottom of each half; the two halves' bottoms side by side.
            const __m256i packed = _mm256_permute4x64_epi64(gather(z[c], wide_masks[7]), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[c] + j), _mm256_castsi256_si128(packed));
        }
    }
    if (j < m) {  // one group of four left
        const uint8_t* at = left + 3 * static_cast<size_t>(j);
        __m128i z[3];
        group_values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - stride)), masks, w, z);
        for (int c = 0; c < 3; ++c) {
            top[c] = _mm_max_epi32(top[c], z[c]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(planes[c] + j), gather(z[c], masks[7]));
        }
    }
    // Lane i of either half holds pixels at offsets i mod 4, as lane i of the four-pixel maxima.
    for (int c = 0; c < 3; ++c) {
        const __m128i halves = _mm_max_epi32(_mm256_castsi256_si128(wide_top[c]), _mm256_extracti128_si256(wide_top[c], 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lane_max[c]), _mm_max_epi32(top[c], halves));
    }
}

}  // namespace tilepress::detail
#endif
