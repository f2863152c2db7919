// SSE4.1 twin of the per-channel predictive encoders' row loop: eight pixels per step in two
// groups of four 32-bit lanes, gathered with the vector path's byte shuffles; main-area bytes
// stored eight at a time, escape bytes appended in raster order from the step's mask.
#include "predict/simd_twins.hpp"

#if TILEPRESS_HAVE_SSE41
#include <smmintrin.h>

#include <cstddef>

#include "predict/residual_pass.hpp"
#include "predict/residual_symbols.hpp"

namespace tilepress::detail {

namespace {

constexpr int GREEN = 1;

struct Masks {
    __m128i left[3];  // component c of the left neighbours of four pixels, from a load at the first one's left neighbour
    __m128i self[3];  // component c of the four pixels themselves
};

Masks load_masks() {
    Masks m;
    for (int c = 0; c < 3; ++c) {
        m.left[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(LANE_MASKS[2 * c]));
        m.self[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(LANE_MASKS[2 * c + 1]));
    }
    return m;
}

// Zigzag values of channel C for the four pixels whose left neighbour starts at `at`.
template <int C>
inline __m128i group_zigzag(const uint8_t* at, ptrdiff_t stride, const Masks& m, const __m128i (&w)[3]) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - stride));
    const __m128i g_left = _mm_shuffle_epi8(cur, m.left[GREEN]);
    const __m128i g_up = _mm_shuffle_epi8(up, m.self[GREEN]);
    __m128i sum;
    __m128i value;
    if constexpr (C == GREEN) {
        const __m128i g_up_left = _mm_shuffle_epi8(up, m.left[GREEN]);
        sum = _mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(w[0], g_up_left), _mm_mullo_epi32(w[1], g_up)),
                            _mm_mullo_epi32(w[2], g_left));
        value = _mm_shuffle_epi8(cur, m.self[GREEN]);
    } else {
        const __m128i pair = _mm_add_epi32(_mm_shuffle_epi8(cur, m.left[C]), _mm_shuffle_epi8(up, m.self[C]));
        const __m128i g = _mm_shuffle_epi8(cur, m.self[GREEN]);
        sum = _mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(w[0], pair), _mm_mullo_epi32(w[1], g)),
                            _mm_mullo_epi32(w[2], _mm_add_epi32(g_left, g_up)));
        value = _mm_shuffle_epi8(cur, m.self[C]);
    }
    const __m128i d = _mm_sub_epi32(value, _mm_srai_epi32(_mm_max_epi32(sum, _mm_setzero_si128()), 10));
    return _mm_xor_si128(_mm_slli_epi32(d, 1), _mm_srai_epi32(d, 31));
}

template <int C>
uint32_t predicted_row(const uint8_t* pixel, ptrdiff_t stride, uint32_t count, const int16_t weights[3], ResidualWriter& out) {
    static const Masks masks = load_masks();
    const __m128i w[3] = {_mm_set1_epi32(weights[0]), _mm_set1_epi32(weights[1]), _mm_set1_epi32(weights[2])};
    const __m128i limit = _mm_set1_epi32(static_cast<int32_t>(LARGEST_LITERAL));
    const __m128i marker_base = _mm_set1_epi32(static_cast<int32_t>(ESCAPE_MARKER_BASE));
    __m128i largest = _mm_setzero_si128();
    const uint8_t* at = pixel - 3;  // each group's load starts at its first pixel's left neighbour
    uint32_t done = 0;
    for (; done + 8 <= count; done += 8, at += 24) {
        const __m128i z0 = group_zigzag<C>(at, stride, masks, w);
        const __m128i z1 = group_zigzag<C>(at + 12, stride, masks, w);
        largest = _mm_max_epi32(largest, _mm_max_epi32(z0, z1));
        // Main-area byte min(z, 251 + (z >> 8)): z itself up to 250, else the marker (a value
        // beyond the range saturates; the range check then has the channel coded again).
        const __m128i m0 = _mm_min_epi32(z0, _mm_add_epi32(marker_base, _mm_srli_epi32(z0, 8)));
        const __m128i m1 = _mm_min_epi32(z1, _mm_add_epi32(marker_base, _mm_srli_epi32(z1, 8)));
        const __m128i words = _mm_packus_epi32(m0, m1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out.plane + out.pos), _mm_packus_epi16(words, words));
        out.pos += 8;
        const __m128i big = _mm_packs_epi32(_mm_cmpgt_epi32(z0, limit), _mm_cmpgt_epi32(z1, limit));
        uint32_t escaped = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(big, big))) & 0xFF;
        if (escaped != 0) {
            alignas(16) uint32_t z[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(z), z0);
            _mm_store_si128(reinterpret_cast<__m128i*>(z + 4), z1);
            for (; escaped != 0; escaped &= escaped - 1)
                out.plane[out.escape++] = static_cast<uint8_t>(z[__builtin_ctz(escaped)] & 255);
        }
    }
    largest = _mm_max_epi32(largest, _mm_srli_si128(largest, 8));
    largest = _mm_max_epi32(largest, _mm_srli_si128(largest, 4));
    const uint32_t top = static_cast<uint32_t>(_mm_cvtsi128_si32(largest));
    if (top > out.largest) out.largest = top;
    return done;
}

}  // namespace

uint32_t predicted_row_sse41(int c, const uint8_t* pixel, int32_t stride, uint32_t count, const int16_t weights[3],
                             ResidualWriter& out) {
    if (c == 0) return predicted_row<0>(pixel, stride, count, weights, out);
    if (c == 1) return predicted_row<1>(pixel, stride, count, weights, out);
    return predicted_row<2>(pixel, stride, count, weights, out);
}

}  // namespace tilepress::detail
#endif
