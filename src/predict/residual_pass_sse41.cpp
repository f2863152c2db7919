// SSE4.1 twin of the vector path's row loop: four pixels per step, the three channels together.
#include "predict/simd_twins.hpp"

#if TILEPRESS_HAVE_SSE41
#include <smmintrin.h>

#include <cstddef>

#include "predict/residual_pass.hpp"

namespace tilepress::detail {

namespace {

// Computes one row of zigzag residuals for red, green and blue, four pixels per step. For each
// group, one load from the pixels' row and one from the row above are split by byte shuffles into
// 32-bit lanes, then weighted, predicted and packed into 16-bit plane words. The lane maxima come
// in through lane_max and go back at the end, so that escape_row_words can tell whether a value
// needs a marker. The loop only reads row_pos and writes no markers; residual_pass_vector does the
// rewriting next and then advances the cursor.
inline __m128i gather(__m128i v, __m128i mask) { return _mm_shuffle_epi8(v, mask); }

// Prediction p = max(0, s) >> 10, residual d = v - p, zigzag z = 2|d| - (d < 0).
inline __m128i zigzag_of(__m128i value, __m128i sum) {
    const __m128i p = _mm_srai_epi32(_mm_max_epi32(sum, _mm_setzero_si128()), 10);
    const __m128i d = _mm_sub_epi32(value, p);
    // The shift by 31 gives -1 for a negative d and 0 otherwise, matching zigzag(): d = -2 gives 4
    // - 1 = 3, d = 2 gives 4 + 0 = 4.
    return _mm_add_epi32(_mm_slli_epi32(_mm_abs_epi32(d), 1), _mm_srai_epi32(d, 31));
}

inline __m128i weighted(__m128i w0, __m128i a, __m128i w1, __m128i b, __m128i w2, __m128i c) {
    // Weights are 16-bit and inputs at most 510 (a pair of bytes), so each product stays below
    // 2^24 in magnitude and the sum of three cannot overflow a 32-bit lane.
    return _mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(w0, a), _mm_mullo_epi32(w1, b)), _mm_mullo_epi32(w2, c));
}

}  // namespace

void vector_row_values_sse41(TileWork& work, const uint8_t* row, ptrdiff_t stride, uint32_t m, int32_t lane_max[3][4]) {
    // The aligned loads below rely on the alignas(16) of LANE_MASKS.
    const __m128i* masks = reinterpret_cast<const __m128i*>(LANE_MASKS);
    const __m128i red_left = _mm_load_si128(masks + 0), red_self = _mm_load_si128(masks + 1);
    const __m128i green_left = _mm_load_si128(masks + 2), green_self = _mm_load_si128(masks + 3);
    const __m128i blue_left = _mm_load_si128(masks + 4), blue_self = _mm_load_si128(masks + 5);
    const __m128i pack_words = _mm_load_si128(masks + 7);

    __m128i w[3][3];
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) w[c][k] = _mm_set1_epi32(work.model.weights[c][k]);
    // Start from the caller's maxima, not from zero: they may still cover earlier rows, since
    // escape_row_words clears a channel only when it rewrites it.
    __m128i top_r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane_max[0]));
    __m128i top_g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane_max[1]));
    __m128i top_b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane_max[2]));

    uint16_t* plane_r = work.word_planes.data + work.row_pos;
    uint16_t* plane_g = plane_r + work.plane_stride;
    uint16_t* plane_b = plane_g + work.plane_stride;
    // Each load starts at the left neighbour of the group's first pixel and covers it and the
    // group (15 bytes used); the 16th byte is the next pixel's, or the image's spare bytes.
    const uint8_t* left = row - 3;
    for (uint32_t j = 0; j < m; j += 4) {
        const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + 3 * static_cast<size_t>(j)));
        const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + 3 * static_cast<size_t>(j) - stride));

        const __m128i g = gather(cur, green_self);
        const __m128i g_left = gather(cur, green_left);
        const __m128i g_up = gather(up, green_self);
        const __m128i g_up_left = gather(up, green_left);
        const __m128i green_pair = _mm_add_epi32(g_left, g_up);
        // Left neighbour plus pixel above: the "left" mask on the current row and the "self" mask
        // on the row above pick these, because both loads start one pixel early.
        const __m128i red_pair = _mm_add_epi32(gather(cur, red_left), gather(up, red_self));
        const __m128i blue_pair = _mm_add_epi32(gather(cur, blue_left), gather(up, blue_self));

        const __m128i z_g = zigzag_of(g, weighted(w[1][0], g_up_left, w[1][1], g_up, w[1][2], g_left));
        const __m128i z_r = zigzag_of(gather(cur, red_self), weighted(w[0][0], red_pair, w[0][1], g, w[0][2], green_pair));
        const __m128i z_b = zigzag_of(gather(cur, blue_self), weighted(w[2][0], blue_pair, w[2][1], g, w[2][2], green_pair));

        top_r = _mm_max_epi32(top_r, z_r);
        top_g = _mm_max_epi32(top_g, z_g);
        top_b = _mm_max_epi32(top_b, z_b);
        // Stores exactly 8 bytes, the group's four words, so nothing past word j + 3 is touched.
        // The maxima above are taken on the full 32-bit lanes, before this packing.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(plane_r + j), gather(z_r, pack_words));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(plane_g + j), gather(z_g, pack_words));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(plane_b + j), gather(z_b, pack_words));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lane_max[0]), top_r);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lane_max[1]), top_g);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lane_max[2]), top_b);
}

}  // namespace tilepress::detail
#endif
