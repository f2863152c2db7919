// SSE4.1 twin of the weight fit's accumulation: eight samples per step as 16-bit lanes, each of
// the 24 distinct sums a multiply-add of two such vectors into 32-bit lanes.
#include "predict/simd_dispatch.hpp"

#if TILEPRESS_HAVE_SSE41
#include <smmintrin.h>

#include <cstddef>

#include "predict/weight_fit_simd.hpp"

namespace {

}  // namespace

void tile_normal_sums_sse41(const CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, TileSums& out) {
    // Offsets of the components in a load that starts at the left neighbour: left pixel c, self 3 + c.
    const __m128i left_lo[3] = {lane_mask(0, false), lane_mask(1, false), lane_mask(2, false)};
    const __m128i left_hi[3] = {lane_mask(0, true), lane_mask(1, true), lane_mask(2, true)};
    const __m128i self_lo[3] = {lane_mask(3, false), lane_mask(4, false), lane_mask(5, false)};
    const __m128i self_hi[3] = {lane_mask(3, true), lane_mask(4, true), lane_mask(5, true)};

    uint64_t total[SUM_COUNT] = {};
    __m128i acc[SUM_COUNT];
    for (auto& a : acc) a = _mm_setzero_si128();
    uint32_t pending = 0;  // products per lane since the last flush
    const auto flush = [&] {
        for (int i = 0; i < SUM_COUNT; ++i) {
            total[i] += lane_total(acc[i]);
            acc[i] = _mm_setzero_si128();
        }
        pending = 0;
    };

    const ptrdiff_t stride = state.row_stride;
    const uint32_t samples = w > 0 ? w - 1 : 0;
    const uint32_t groups = samples / 8;
    for (uint32_t y = y0 + 1; y < y0 + h; ++y) {
        if (pending + 2 * groups > FLUSH_PRODUCTS) flush();
        const uint8_t* first = state.pixels + static_cast<size_t>(y) * stride + 3 * static_cast<size_t>(x0 + 1);
        for (uint32_t gi = 0; gi < groups; ++gi) {
            // Two loads per row cover samples 0-3 and 4-7 with their left neighbours; the last
            // byte of the second is the next pixel's, or the image's spare bytes.
            const uint8_t* p = first + 24 * static_cast<size_t>(gi) - 3;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
            const __m128i ua = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - stride));
            const __m128i ub = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12 - stride));
            const auto pick = [](__m128i lo_src, __m128i hi_src, __m128i lo_mask, __m128i hi_mask) {
                return _mm_or_si128(_mm_shuffle_epi8(lo_src, lo_mask), _mm_shuffle_epi8(hi_src, hi_mask));
            };
            const __m128i g = pick(a, b, self_lo[GREEN], self_hi[GREEN]);
            const __m128i g_left = pick(a, b, left_lo[GREEN], left_hi[GREEN]);
            const __m128i g_up = pick(ua, ub, self_lo[GREEN], self_hi[GREEN]);
            const __m128i g_up_left = pick(ua, ub, left_lo[GREEN], left_hi[GREEN]);
            const __m128i r = pick(a, b, self_lo[RED], self_hi[RED]);
            const __m128i bl = pick(a, b, self_lo[BLUE], self_hi[BLUE]);
            const __m128i green_pair = _mm_add_epi16(g_left, g_up);
            const __m128i red_pair = _mm_add_epi16(pick(a, b, left_lo[RED], left_hi[RED]), pick(ua, ub, self_lo[RED], self_hi[RED]));
            const __m128i blue_pair =
                _mm_add_epi16(pick(a, b, left_lo[BLUE], left_hi[BLUE]), pick(ua, ub, self_lo[BLUE], self_hi[BLUE]));
            add_products(acc, g_up_left, g_up, g_left, g, r, bl, green_pair, red_pair, blue_pair);
        }
        pending += 2 * groups;
        // The samples after the last full group, one at a time.
        for (uint32_t i = 8 * groups; i < samples; ++i) {
            const uint8_t* q = first + 3 * static_cast<size_t>(i);
            const uint8_t* u = q - stride;
            const uint64_t g = q[1], g_left = q[-2], g_up = u[1], g_up_left = u[-2];
            const uint64_t pair = g_left + g_up, red_pair = uint64_t{q[-3]} + u[0], blue_pair = uint64_t{q[-1]} + u[2];
            const uint64_t r = q[0], bl = q[2];
            const uint64_t values[SUM_COUNT] = {
                g_up_left * g_up_left, g_up_left * g_up, g_up_left * g_left, g_up * g_up, g_up * g_left, g_left * g_left,
                g * g_up_left, g * g_up, g * g_left, g * g, g * pair, pair * pair,
                red_pair * red_pair, red_pair * g, red_pair * pair, r * red_pair, r * g, r * pair,
                blue_pair * blue_pair, blue_pair * g, blue_pair * pair, bl * blue_pair, bl * g, bl * pair};
            for (int k = 0; k < SUM_COUNT; ++k) total[k] += values[k];
        }
    }
    flush();

    const uint64_t green[NORMAL_SUMS] = {total[G00], total[G01], total[G02], total[G11], total[G12],
                                         total[G22], total[GT0], total[GT1], total[GT2]};
    const uint64_t red[NORMAL_SUMS] = {total[R00], total[R01], total[R02], total[GG], total[GP],
                                       total[PP],  total[RT0], total[RT1], total[RT2]};
    const uint64_t blue[NORMAL_SUMS] = {total[B00], total[B01], total[B02], total[GG], total[GP],
                                        total[PP],  total[BT0], total[BT1], total[BT2]};
    for (int k = 0; k < NORMAL_SUMS; ++k) {
        out[GREEN][k] = green[k];
        out[RED][k] = red[k];
        out[BLUE][k] = blue[k];
    }
}

#endif
