// SSE4.1 twin of delta coding's row loop: sixteen components of one channel per step against
// their left neighbours, main-area bytes stored sixteen at a time, escape bytes appended in
// raster order from the step's mask.
#include "predict/simd_twins.hpp"

#if TILEPRESS_HAVE_SSE41
#include <smmintrin.h>

#include <cstddef>

#include "predict/residual_symbols.hpp"

namespace tilepress::detail {

namespace {

// Byte-selection masks: component c of sixteen pixels (48 bytes in three loads) into sixteen
// bytes, one mask per load; 0x80 selects zero.
struct ChannelMasks {
    __m128i from[3];
};

ChannelMasks channel_masks(int c) {
    alignas(16) uint8_t m[3][16];
    for (int load = 0; load < 3; ++load)
        for (int j = 0; j < 16; ++j) {
            const int at = 3 * j + c - 16 * load;
            m[load][j] = at >= 0 && at < 16 ? static_cast<uint8_t>(at) : 0x80;
        }
    ChannelMasks masks;
    for (int load = 0; load < 3; ++load) masks.from[load] = _mm_load_si128(reinterpret_cast<const __m128i*>(m[load]));
    return masks;
}

// Zigzag values of sixteen-bit differences: (d << 1) ^ (d >> 15).
inline __m128i zigzag16(__m128i d) { return _mm_xor_si128(_mm_slli_epi16(d, 1), _mm_srai_epi16(d, 15)); }

}  // namespace

uint32_t delta_row_sse41(const uint8_t* q, uint32_t count, int c, ResidualWriter& out) {
    static const ChannelMasks MASKS[3] = {channel_masks(0), channel_masks(1), channel_masks(2)};
    const ChannelMasks& masks = MASKS[c];
    const uint8_t* pixel = q - c;  // the first pixel's red component
    // Lane 15 of `previous` is the left neighbour of the step's first component.
    __m128i previous = _mm_insert_epi8(_mm_setzero_si128(), q[-3], 15);
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(LARGEST_LITERAL));
    const __m128i marker_base = _mm_set1_epi16(static_cast<int16_t>(ESCAPE_MARKER_BASE));
    const __m128i zero = _mm_setzero_si128();
    uint32_t done = 0;
    for (; done + 16 <= count; done += 16, pixel += 48) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel + 16));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel + 32));
        const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, masks.from[0]), _mm_shuffle_epi8(b, masks.from[1])),
                                       _mm_shuffle_epi8(e, masks.from[2]));
        const __m128i left = _mm_alignr_epi8(v, previous, 15);
        previous = v;
        const __m128i z_lo = zigzag16(_mm_sub_epi16(_mm_cvtepu8_epi16(v), _mm_cvtepu8_epi16(left)));
        const __m128i z_hi = zigzag16(_mm_sub_epi16(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(left, zero)));
        // Main-area byte min(z, 251 + (z >> 8)): z itself up to 250, else the marker.
        const __m128i main_lo = _mm_min_epu16(z_lo, _mm_add_epi16(marker_base, _mm_srli_epi16(z_lo, 8)));
        const __m128i main_hi = _mm_min_epu16(z_hi, _mm_add_epi16(marker_base, _mm_srli_epi16(z_hi, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.plane + out.pos), _mm_packus_epi16(main_lo, main_hi));
        out.pos += 16;
        uint32_t escaped = static_cast<uint32_t>(
            _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpgt_epi16(z_lo, limit), _mm_cmpgt_epi16(z_hi, limit))));
        if (escaped != 0) {
            alignas(16) uint16_t z[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(z), z_lo);
            _mm_store_si128(reinterpret_cast<__m128i*>(z + 8), z_hi);
            for (; escaped != 0; escaped &= escaped - 1)
                out.plane[out.escape++] = static_cast<uint8_t>(z[__builtin_ctz(escaped)] & 255);
        }
    }
    return done;
}

}  // namespace tilepress::detail
#endif
