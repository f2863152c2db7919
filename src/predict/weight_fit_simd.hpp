// Helpers shared by the SSE4.1 and AVX2 twins of the weight fit's accumulation. Included only by
// those translation units; `static` keeps a private copy in each, so the linker never hands one
// ISA level's copy to another.
#pragma once

#include <smmintrin.h>

#include <cstddef>
#include <cstdint>

namespace tilepress::detail {

constexpr int RED = 0;
constexpr int GREEN = 1;
constexpr int BLUE = 2;

// Byte-selection mask: component `offset` (0..5 within the first two pixels of a load that
// starts at the left neighbour) of four pixels as 16-bit lanes in the low (high = false) or
// high half.
static __m128i lane_mask(int offset, bool high) {
    alignas(16) int8_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = -128;
    for (int i = 0; i < 4; ++i) m[(high ? 8 : 0) + 2 * i] = static_cast<int8_t>(offset + 3 * i);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

// Sixteen products per lane and 32-bit lanes: flush to 64 bits well before 2^31 / (510 x 510).
constexpr uint32_t FLUSH_PRODUCTS = 8000;

static inline uint64_t lane_total(__m128i v) {
    // The lanes are never negative (products of non-negative values).
    const __m128i lo = _mm_cvtepu32_epi64(v);
    const __m128i hi = _mm_cvtepu32_epi64(_mm_srli_si128(v, 8));
    const __m128i s = _mm_add_epi64(lo, hi);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi64(s, 1));
}

// Indices into the 24 accumulators.
enum Sum {
    G00, G01, G02, G11, G12, G22, GT0, GT1, GT2,  // green
    GG, GP, PP,                                   // shared by red and blue: G*G, G*pair, pair*pair
    R00, R01, R02, RT0, RT1, RT2,                 // red
    B00, B01, B02, BT0, BT1, BT2,                 // blue
    SUM_COUNT
};

// Adds one group of eight samples to the 24 accumulators: the green sums, the ones red and blue
// share, then red's and blue's. `p` is the left neighbour of the group's first sample; two loads
// per row cover samples 0-3 and 4-7 with their left neighbours (the last byte of the second is
// the next pixel's, or the image's spare bytes). lo[k] / hi[k] pick component k (0-2 left
// neighbour, 3-5 the sample itself) of samples 0-3 / 4-7 as 16-bit lanes.
static inline void add_group(__m128i (&acc)[SUM_COUNT], const uint8_t* p, ptrdiff_t stride, const __m128i (&lo)[6],
                             const __m128i (&hi)[6]) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    const __m128i ua = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - stride));
    const __m128i ub = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12 - stride));
    const auto pick = [&](__m128i x, __m128i y, int k) {
        return _mm_or_si128(_mm_shuffle_epi8(x, lo[k]), _mm_shuffle_epi8(y, hi[k]));
    };
    const __m128i g = pick(a, b, 3 + GREEN);
    const __m128i g_left = pick(a, b, GREEN);
    const __m128i g_up = pick(ua, ub, 3 + GREEN);
    const __m128i g_up_left = pick(ua, ub, GREEN);
    const __m128i r = pick(a, b, 3 + RED);
    const __m128i bl = pick(a, b, 3 + BLUE);
    const __m128i green_pair = _mm_add_epi16(g_left, g_up);
    const __m128i red_pair = _mm_add_epi16(pick(a, b, RED), pick(ua, ub, 3 + RED));
    const __m128i blue_pair = _mm_add_epi16(pick(a, b, BLUE), pick(ua, ub, 3 + BLUE));
    const auto add = [&](int i, __m128i x, __m128i z) { acc[i] = _mm_add_epi32(acc[i], _mm_madd_epi16(x, z)); };
    add(G00, g_up_left, g_up_left);
    add(G01, g_up_left, g_up);
    add(G02, g_up_left, g_left);
    add(G11, g_up, g_up);
    add(G12, g_up, g_left);
    add(G22, g_left, g_left);
    add(GT0, g, g_up_left);
    add(GT1, g, g_up);
    add(GT2, g, g_left);
    add(GG, g, g);
    add(GP, g, green_pair);
    add(PP, green_pair, green_pair);
    add(R00, red_pair, red_pair);
    add(R01, red_pair, g);
    add(R02, red_pair, green_pair);
    add(RT0, r, red_pair);
    add(RT1, r, g);
    add(RT2, r, green_pair);
    add(B00, blue_pair, blue_pair);
    add(B01, blue_pair, g);
    add(B02, blue_pair, green_pair);
    add(BT0, bl, blue_pair);
    add(BT1, bl, g);
    add(BT2, bl, green_pair);
}

}  // namespace tilepress::detail
