// SSE4.1 twin of the weight fit's accumulation: eight samples per step as 16-bit lanes, each of
// the 24 distinct sums a multiply-add of two such vectors into 32-bit lanes.
#include "predict/simd_twins.hpp"

#if TILEPRESS_HAVE_SSE41
#include <smmintrin.h>

#include <cstddef>

#include "predict/weight_fit_simd.hpp"

namespace tilepress::detail {

namespace {

}  // namespace

void tile_normal_sums_sse41(const PixelRows& pixels, const TileRect& tile, TileSums& out) {
    const uint32_t x0 = tile.x0, y0 = tile.y0, w = tile.w, h = tile.h;
    // Masks of component k of a load that starts at the left neighbour: left pixel c at k = c,
    // the sample itself at k = 3 + c.
    __m128i lo[6], hi[6];
    for (int k = 0; k < 6; ++k) {
        lo[k] = lane_mask(k, false);
        hi[k] = lane_mask(k, true);
    }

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

    const ptrdiff_t stride = pixels.stride;
    const uint32_t samples = w > 0 ? w - 1 : 0;
    const uint32_t groups = samples / 8;
    for (uint32_t y = y0 + 1; y < y0 + h; ++y) {
        if (pending + 2 * groups > FLUSH_PRODUCTS) flush();
        const uint8_t* first = pixels.at(x0 + 1, y);
        for (uint32_t gi = 0; gi < groups; ++gi) add_group(acc, first + 24 * static_cast<size_t>(gi) - 3, stride, lo, hi);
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

}  // namespace tilepress::detail
#endif
