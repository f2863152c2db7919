// AVX2 twin of the weight fit's accumulation: sixteen samples per step as 16-bit lanes (the
// SSE4.1 twin's eight in each 128-bit half), each of the 24 distinct sums a multiply-add into
// 32-bit lanes, in three passes over a row so that each pass's sums stay in registers. Rows shorter than a step, and the last samples of a row, take the SSE4.1 twin's
// eight-sample step, the last one with its lanes past the row gathered as zeros.
#include "predict/simd_twins.hpp"

#if TILEPRESS_HAVE_SSE41
#include <immintrin.h>

#include <cstddef>

#include "predict/weight_fit_simd.hpp"

namespace tilepress::detail {

namespace {

inline __m256i both_halves(__m128i m) { return _mm256_broadcastsi128_si256(m); }

// Two unaligned 16-byte loads as the low and high halves of one vector.
inline __m256i load_pair(const uint8_t* low, const uint8_t* high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

inline uint64_t lane_total(__m256i v) {
    const __m256i lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(v));
    const __m256i hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1));
    const __m256i s = _mm256_add_epi64(lo, hi);
    const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(t)) + static_cast<uint64_t>(_mm_extract_epi64(t, 1));
}

}  // namespace

void tile_normal_sums_avx2(const PixelRows& pixels, const TileRect& tile, TileSums& out) {
    const uint32_t x0 = tile.x0, y0 = tile.y0, w = tile.w, h = tile.h;
    // Offsets of the components in a load that starts at the left neighbour: left pixel c, self 3 + c.
    const __m128i left_lo[3] = {lane_mask(0, false), lane_mask(1, false), lane_mask(2, false)};
    const __m128i left_hi[3] = {lane_mask(0, true), lane_mask(1, true), lane_mask(2, true)};
    const __m128i self_lo[3] = {lane_mask(3, false), lane_mask(4, false), lane_mask(5, false)};
    const __m128i self_hi[3] = {lane_mask(3, true), lane_mask(4, true), lane_mask(5, true)};
    __m256i wide_left_lo[3], wide_left_hi[3], wide_self_lo[3], wide_self_hi[3];
    for (int c = 0; c < 3; ++c) {
        wide_left_lo[c] = both_halves(left_lo[c]);
        wide_left_hi[c] = both_halves(left_hi[c]);
        wide_self_lo[c] = both_halves(self_lo[c]);
        wide_self_hi[c] = both_halves(self_hi[c]);
    }

    uint64_t total[SUM_COUNT] = {};
    __m128i acc[SUM_COUNT];
    __m256i wide[SUM_COUNT];
    for (auto& a : acc) a = _mm_setzero_si128();
    for (auto& a : wide) a = _mm256_setzero_si256();
    uint32_t pending = 0;  // products per 32-bit lane since the last flush
    const auto flush = [&] {
        for (int i = 0; i < SUM_COUNT; ++i) {
            total[i] += lane_total(acc[i]) + lane_total(wide[i]);
            acc[i] = _mm_setzero_si128();
            wide[i] = _mm256_setzero_si256();
        }
        pending = 0;
    };

    const ptrdiff_t stride = pixels.stride;
    const uint32_t samples = w > 0 ? w - 1 : 0;
    const uint32_t steps = samples / 16;
    const uint32_t groups = samples / 8;
    // Masks of the 8-sample groups, indexed left c / self c: as loaded, and for the last group
    // of a row with only `tail` samples, with the lanes past them selecting zero bytes.
    const uint32_t tail = samples % 8;
    __m128i lo_masks[6], hi_masks[6], tail_lo[6], tail_hi[6];
    {
        alignas(16) int8_t invalid[16];
        for (int i = 0; i < 16; ++i) invalid[i] = static_cast<int8_t>(i / 2 >= static_cast<int>(tail) ? -128 : 0);  // byte i: sample i / 2
        const __m128i off_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(invalid));
        // The 16-bit lanes 0-3 come through the low masks (samples 0-3), 4-7 through the high ones.
        for (int c = 0; c < 3; ++c) {
            lo_masks[c] = left_lo[c];
            lo_masks[3 + c] = self_lo[c];
            hi_masks[c] = left_hi[c];
            hi_masks[3 + c] = self_hi[c];
        }
        for (int i = 0; i < 6; ++i) {
            tail_lo[i] = _mm_or_si128(lo_masks[i], off_lo);
            tail_hi[i] = _mm_or_si128(hi_masks[i], off_lo);
        }
    }
    for (uint32_t y = y0 + 1; y < y0 + h; ++y) {
        if (pending + 2 * groups + 2 > FLUSH_PRODUCTS) flush();
        const uint8_t* first = pixels.at(x0 + 1, y);
        // The 16-sample steps in three passes over the row, each with few enough sums (9, 9, 6)
        // to keep them in registers: the green ones; the shared ones and red's; blue's. A pass
        // gathers only the components its sums need.
        const auto load = [&](uint32_t si, __m256i& a, __m256i& b, __m256i& ua, __m256i& ub) {
            // Low halves: samples 0-3 and 4-7 of the step; high halves: samples 8-11 and 12-15.
            const uint8_t* p = first + 48 * static_cast<size_t>(si) - 3;
            a = load_pair(p, p + 24);
            b = load_pair(p + 12, p + 36);
            ua = load_pair(p - stride, p + 24 - stride);
            ub = load_pair(p + 12 - stride, p + 36 - stride);
        };
        const auto pick = [](__m256i lo_src, __m256i hi_src, __m256i lo_mask, __m256i hi_mask) {
            return _mm256_or_si256(_mm256_shuffle_epi8(lo_src, lo_mask), _mm256_shuffle_epi8(hi_src, hi_mask));
        };
        const auto self_of = [&](__m256i x, __m256i y, int c) { return pick(x, y, wide_self_lo[c], wide_self_hi[c]); };
        const auto left_of = [&](__m256i x, __m256i y, int c) { return pick(x, y, wide_left_lo[c], wide_left_hi[c]); };
        const auto madd = [](__m256i& sum, __m256i x, __m256i z) { sum = _mm256_add_epi32(sum, _mm256_madd_epi16(x, z)); };
        if (steps > 0) {
            __m256i s[9];
            for (int k = 0; k < 9; ++k) s[k] = wide[G00 + k];
            for (uint32_t si = 0; si < steps; ++si) {
                __m256i a, b, ua, ub;
                load(si, a, b, ua, ub);
                const __m256i g = self_of(a, b, GREEN), g_left = left_of(a, b, GREEN);
                const __m256i g_up = self_of(ua, ub, GREEN), g_up_left = left_of(ua, ub, GREEN);
                madd(s[G00 - G00], g_up_left, g_up_left);
                madd(s[G01 - G00], g_up_left, g_up);
                madd(s[G02 - G00], g_up_left, g_left);
                madd(s[G11 - G00], g_up, g_up);
                madd(s[G12 - G00], g_up, g_left);
                madd(s[G22 - G00], g_left, g_left);
                madd(s[GT0 - G00], g, g_up_left);
                madd(s[GT1 - G00], g, g_up);
                madd(s[GT2 - G00], g, g_left);
            }
            for (int k = 0; k < 9; ++k) wide[G00 + k] = s[k];

            for (int k = 0; k < 9; ++k) s[k] = wide[GG + k];
            for (uint32_t si = 0; si < steps; ++si) {
                __m256i a, b, ua, ub;
                load(si, a, b, ua, ub);
                const __m256i g = self_of(a, b, GREEN);
                const __m256i green_pair = _mm256_add_epi16(left_of(a, b, GREEN), self_of(ua, ub, GREEN));
                const __m256i r = self_of(a, b, RED);
                const __m256i red_pair = _mm256_add_epi16(left_of(a, b, RED), self_of(ua, ub, RED));
                madd(s[GG - GG], g, g);
                madd(s[GP - GG], g, green_pair);
                madd(s[PP - GG], green_pair, green_pair);
                madd(s[R00 - GG], red_pair, red_pair);
                madd(s[R01 - GG], red_pair, g);
                madd(s[R02 - GG], red_pair, green_pair);
                madd(s[RT0 - GG], r, red_pair);
                madd(s[RT1 - GG], r, g);
                madd(s[RT2 - GG], r, green_pair);
            }
            for (int k = 0; k < 9; ++k) wide[GG + k] = s[k];

            for (int k = 0; k < 6; ++k) s[k] = wide[B00 + k];
            for (uint32_t si = 0; si < steps; ++si) {
                __m256i a, b, ua, ub;
                load(si, a, b, ua, ub);
                const __m256i g = self_of(a, b, GREEN);
                const __m256i green_pair = _mm256_add_epi16(left_of(a, b, GREEN), self_of(ua, ub, GREEN));
                const __m256i bl = self_of(a, b, BLUE);
                const __m256i blue_pair = _mm256_add_epi16(left_of(a, b, BLUE), self_of(ua, ub, BLUE));
                madd(s[B00 - B00], blue_pair, blue_pair);
                madd(s[B01 - B00], blue_pair, g);
                madd(s[B02 - B00], blue_pair, green_pair);
                madd(s[BT0 - B00], bl, blue_pair);
                madd(s[BT1 - B00], bl, g);
                madd(s[BT2 - B00], bl, green_pair);
            }
            for (int k = 0; k < 6; ++k) wide[B00 + k] = s[k];
        }
        for (uint32_t gi = 2 * steps; gi < groups; ++gi)
            add_group(acc, first + 24 * static_cast<size_t>(gi) - 3, stride, lo_masks, hi_masks);
        // The samples after the last full group: one more group whose lanes past the row's last
        // sample are gathered as zeros, so that all their products are zero. Its loads reach no
        // further past the row than those of a full group.
        if (tail > 0) add_group(acc, first + 24 * static_cast<size_t>(groups) - 3, stride, tail_lo, tail_hi);
        pending += 2 * groups + (tail > 0 ? 2 : 0);  // a 16-sample step adds as many products per lane as a group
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
