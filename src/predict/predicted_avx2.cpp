// AVX2 twin of the per-channel predictive encoders' row loop: sixteen pixels per step, four
// groups of four 32-bit lanes (two per 256-bit vector, one in each half, with the vector path's
// byte shuffles); main-area bytes stored sixteen at a time, escape bytes appended in raster
// order from the step's mask.
#include "predict/simd_twins.hpp"

#if TILEPRESS_HAVE_SSE41
#include <immintrin.h>

#include <cstddef>

#include "predict/residual_pass.hpp"
#include "predict/residual_symbols.hpp"

namespace tilepress::detail {

namespace {

constexpr int GREEN = 1;

struct Masks {
    __m256i left[3];  // component c of the left neighbours of four pixels, in each half
    __m256i self[3];  // component c of the four pixels themselves
};

Masks load_masks() {
    Masks m;
    for (int c = 0; c < 3; ++c) {
        m.left[c] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(LANE_MASKS[2 * c])));
        m.self[c] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(LANE_MASKS[2 * c + 1])));
    }
    return m;
}

inline __m256i load_pair(const uint8_t* low, const uint8_t* high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Zigzag values of channel C for the pixels 0-3 (low half) and 4-7 (high half) from `at`, the
// left neighbour of pixel 0.
template <int C>
inline __m256i pair_zigzag(const uint8_t* at, ptrdiff_t stride, const Masks& m, const __m256i (&w)[3]) {
    const __m256i cur = load_pair(at, at + 12);
    const __m256i up = load_pair(at - stride, at + 12 - stride);
    const __m256i g_left = _mm256_shuffle_epi8(cur, m.left[GREEN]);
    const __m256i g_up = _mm256_shuffle_epi8(up, m.self[GREEN]);
    __m256i sum;
    __m256i value;
    if constexpr (C == GREEN) {
        const __m256i g_up_left = _mm256_shuffle_epi8(up, m.left[GREEN]);
        sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(w[0], g_up_left), _mm256_mullo_epi32(w[1], g_up)),
                               _mm256_mullo_epi32(w[2], g_left));
        value = _mm256_shuffle_epi8(cur, m.self[GREEN]);
    } else {
        const __m256i pair = _mm256_add_epi32(_mm256_shuffle_epi8(cur, m.left[C]), _mm256_shuffle_epi8(up, m.self[C]));
        const __m256i g = _mm256_shuffle_epi8(cur, m.self[GREEN]);
        sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(w[0], pair), _mm256_mullo_epi32(w[1], g)),
                               _mm256_mullo_epi32(w[2], _mm256_add_epi32(g_left, g_up)));
        value = _mm256_shuffle_epi8(cur, m.self[C]);
    }
    const __m256i d = _mm256_sub_epi32(value, _mm256_srai_epi32(_mm256_max_epi32(sum, _mm256_setzero_si256()), 10));
    return _mm256_xor_si256(_mm256_slli_epi32(d, 1), _mm256_srai_epi32(d, 31));
}

// Sixteen 32-bit values (pixels 0-7 in a, 8-15 in b) narrowed with saturation to sixteen
// bytes in pixel order.
inline __m128i narrow16(__m256i a, __m256i b) {
    // packus_epi32 interleaves the halves: pixels 0-3, 8-11 | 4-7, 12-15; the permute restores
    // the order.
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
    return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

template <int C>
uint32_t predicted_row(const uint8_t* pixel, ptrdiff_t stride, uint32_t count, const int16_t weights[3], ResidualWriter& out) {
    static const Masks masks = load_masks();
    const __m256i w[3] = {_mm256_set1_epi32(weights[0]), _mm256_set1_epi32(weights[1]), _mm256_set1_epi32(weights[2])};
    const __m256i limit = _mm256_set1_epi32(static_cast<int32_t>(LARGEST_LITERAL));
    const __m256i marker_base = _mm256_set1_epi32(static_cast<int32_t>(ESCAPE_MARKER_BASE));
    __m256i largest = _mm256_setzero_si256();
    const uint8_t* at = pixel - 3;  // each load starts at its first pixel's left neighbour
    uint32_t done = 0;
    for (; done + 16 <= count; done += 16, at += 48) {
        const __m256i z0 = pair_zigzag<C>(at, stride, masks, w);
        const __m256i z1 = pair_zigzag<C>(at + 24, stride, masks, w);
        largest = _mm256_max_epi32(largest, _mm256_max_epi32(z0, z1));
        // Main-area byte min(z, 251 + (z >> 8)): z itself up to 250, else the marker (a value
        // beyond the range saturates; the range check then has the channel coded again).
        const __m256i m0 = _mm256_min_epi32(z0, _mm256_add_epi32(marker_base, _mm256_srli_epi32(z0, 8)));
        const __m256i m1 = _mm256_min_epi32(z1, _mm256_add_epi32(marker_base, _mm256_srli_epi32(z1, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.plane + out.pos), narrow16(m0, m1));
        out.pos += 16;
        const __m128i big = narrow16(_mm256_srli_epi32(_mm256_cmpgt_epi32(z0, limit), 31), _mm256_srli_epi32(_mm256_cmpgt_epi32(z1, limit), 31));
        uint32_t escaped = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(big, _mm_setzero_si128())));
        if (escaped != 0) {
            alignas(32) uint32_t z[16];
            _mm256_store_si256(reinterpret_cast<__m256i*>(z), z0);
            _mm256_store_si256(reinterpret_cast<__m256i*>(z + 8), z1);
            for (; escaped != 0; escaped &= escaped - 1)
                out.plane[out.escape++] = static_cast<uint8_t>(z[__builtin_ctz(escaped)] & 255);
        }
    }
    const __m128i halves = _mm_max_epi32(_mm256_castsi256_si128(largest), _mm256_extracti128_si256(largest, 1));
    __m128i top = _mm_max_epi32(halves, _mm_srli_si128(halves, 8));
    top = _mm_max_epi32(top, _mm_srli_si128(top, 4));
    const uint32_t value = static_cast<uint32_t>(_mm_cvtsi128_si32(top));
    if (value > out.largest) out.largest = value;
    return done;
}

}  // namespace

uint32_t predicted_row_avx2(int c, const uint8_t* pixel, int32_t stride, uint32_t count, const int16_t weights[3],
                            ResidualWriter& out) {
    if (c == 0) return predicted_row<0>(pixel, stride, count, weights, out);
    if (c == 1) return predicted_row<1>(pixel, stride, count, weights, out);
    return predicted_row<2>(pixel, stride, count, weights, out);
}

}  // namespace tilepress::detail
#endif
