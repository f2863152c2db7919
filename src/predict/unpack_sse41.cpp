// SSE4.1 twins of the plane conversions: narrowing 16-bit planes to bytes, and turning literal
// plane bytes into residuals, 16 values per step.
#include "predict/simd_twins.hpp"

#if TILEPRESS_HAVE_SSE41
#include <smmintrin.h>

#include "predict/residual_symbols.hpp"

namespace tilepress::detail {

// Packs two loads of eight words into sixteen bytes per step, for each channel up to its own
// plane_length, so those lengths must be set before the call. The word planes are left unchanged.
void narrow_word_planes_sse41(TileWork& work) {
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    for (int c = 0; c < 3; ++c) {
        const uint16_t* words = work.word_plane(c);
        uint8_t* bytes = work.byte_plane(c);
        const int32_t length = work.plane_length[c];
        int32_t i = 0;
        for (; i + 16 <= length; i += 16) {
            // The pack saturates instead of truncating, so the high byte is cleared first: 0x0105
            // would otherwise become 255, where the tail loop's cast gives 5.
            const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i)), low_bytes);
            const __m128i b = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i + 8)), low_bytes);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(a, b));
        }
        for (; i < length; ++i) bytes[i] = static_cast<uint8_t>(words[i]);
    }
}

// Treats all n bytes as literals, including values in the marker range; the returned maximum lets
// a caller tell whether there were such values. With n = 0 it returns 0.
uint32_t unpack_literals_sse41(const uint8_t* bytes, int16_t* residuals, int32_t n) {
    // z = 2r or -2r - 1 for a byte z <= 255 gives r = (z >> 1) ^ -(z & 1), which fits in 8 bits.
    const __m128i seven_bits = _mm_set1_epi8(0x7F);
    const __m128i one = _mm_set1_epi8(1);
    __m128i largest = _mm_setzero_si128();
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        largest = _mm_max_epu8(largest, z);
        // SSE has no byte shift, so 16-bit lanes are shifted and the mask drops the bit that
        // slides in from the neighbouring byte. For z = 5, half is 2, sign is 0xFF and r is -3.
        const __m128i half = _mm_and_si128(_mm_srli_epi16(z, 1), seven_bits);
        const __m128i sign = _mm_cmpeq_epi8(_mm_and_si128(z, one), one);
        const __m128i r = _mm_xor_si128(half, sign);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(residuals + i), _mm_cvtepi8_epi16(r));
        // The widening reads only the low eight bytes, so the upper eight are moved down first.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(residuals + i + 8), _mm_cvtepi8_epi16(_mm_srli_si128(r, 8)));
    }
    // Fold the 16 byte maxima into one.
    largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 8));
    largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 4));
    largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 2));
    largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 1));
    // The other bytes of the low 32 bits still hold partial maxima, hence the mask.
    uint32_t top = static_cast<uint32_t>(_mm_cvtsi128_si32(largest)) & 0xFF;
    for (; i < n; ++i) {
        const uint32_t z = bytes[i];
        if (z > top) top = z;
        residuals[i] = static_cast<int16_t>((z & 1) != 0 ? -static_cast<int32_t>((z + 1) >> 1) : static_cast<int32_t>(z >> 1));
    }
    return top;
}

// On return escape stands past the last escape byte used. On false, residuals before the failing
// marker are already written and escape is not rewound.
bool unpack_escaped_sse41(const uint8_t* bytes, int16_t* residuals, int32_t n, int32_t& escape, int32_t length) {
    // Each step converts its sixteen bytes as literals, then rewrites the residuals of its markers
    // (bytes 251..255) one by one, in raster order, from the escape area.
    const __m128i seven_bits = _mm_set1_epi8(0x7F);
    const __m128i one = _mm_set1_epi8(1);
    const __m128i first_marker = _mm_set1_epi8(static_cast<char>(ESCAPE_MARKER_BASE));
    const auto escaped = [&](uint32_t b, int32_t i) {
        if (escape >= length) return false;  // a marker whose escape byte is missing
        // Marker 253 followed by escape byte 10 gives 2 x 256 + 10 = 522, which unzigzags to 261.
        const uint32_t z = ((b - ESCAPE_MARKER_BASE) << 8) + bytes[escape++];
        residuals[i] = static_cast<int16_t>(unzigzag(z));
        return true;
    };
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i half = _mm_and_si128(_mm_srli_epi16(z, 1), seven_bits);
        const __m128i sign = _mm_cmpeq_epi8(_mm_and_si128(z, one), one);
        const __m128i r = _mm_xor_si128(half, sign);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(residuals + i), _mm_cvtepi8_epi16(r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(residuals + i + 8), _mm_cvtepi8_epi16(_mm_srli_si128(r, 8)));
        // SSE compares bytes as signed only, so an unsigned z >= first_marker is tested as max(z,
        // first_marker) == z.
        uint32_t markers = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(z, first_marker), z)));
        // Lowest set bit first, because escape bytes are consumed in the order of their markers.
        for (; markers != 0; markers &= markers - 1) {
            const int32_t at = i + __builtin_ctz(markers);
            if (!escaped(bytes[at], at)) return false;
        }
    }
    for (; i < n; ++i) {
        const uint32_t b = bytes[i];
        // Agrees with the vector test only while LARGEST_LITERAL is one below ESCAPE_MARKER_BASE.
        if (b > LARGEST_LITERAL) {
            if (!escaped(b, i)) return false;
        } else {
            residuals[i] = static_cast<int16_t>(unzigzag(b));
        }
    }
    return true;
}

}  // namespace tilepress::detail
#endif
