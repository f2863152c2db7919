// Escape rewriting and narrowing of the vector path, and the decoder's plane unpacking.
#include "predict/residual_symbols.hpp"

#include <algorithm>

#include "predict/simd_dispatch.hpp"

namespace tilepress::detail {

// Rewrites 16-bit zigzag words into literals, markers and escape bytes, narrows them to byte
// planes, and turns byte planes back into signed residuals. On the encoding side, escape_row_words
// runs after each row and the narrowing once after the last row, when plane_length covers main
// area and escapes. On the decoding side, a plane longer than its main area takes the escape-aware
// loop, while one without an escape area takes the literal loop and is refused if its largest byte
// is a marker.
void escape_row_words(TileWork& work, uint32_t count, int32_t lane_max[3][4]) {
    int32_t any = 0;
    for (int lane = 0; lane < 4; ++lane)
        any = std::max(any, std::max(lane_max[0][lane], std::max(lane_max[1][lane], lane_max[2][lane])));
    // Without a value above 250 the row is already final, and the maxima may stay as they are.
    if (any <= static_cast<int32_t>(LARGEST_LITERAL)) return;

    for (int c = 0; c < 3; ++c) {
        const int32_t top = std::max(std::max(lane_max[c][0], lane_max[c][1]), std::max(lane_max[c][2], lane_max[c][3]));
        if (top <= static_cast<int32_t>(LARGEST_LITERAL)) continue;
        uint16_t* plane = work.word_plane(c);
        uint16_t* row = plane + work.row_pos;
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t v = row[j];
            if (v > LARGEST_LITERAL) {
                if (v > LARGEST_ZIGZAG) work.range_exceeded[c] = 1;
                // For v = 700 the escape byte is 700 & 255 = 188 and the marker 251 + 2 = 253.
                // Going through j in ascending order keeps escape bytes in raster order.
                plane[work.plane_length[c]++] = static_cast<uint16_t>(v & 255);
                row[j] = static_cast<uint16_t>((v >> 8) + ESCAPE_MARKER_BASE);
            }
        }
        // Left uncleared, these maxima would force a scan of this channel on each later row.
        for (int lane = 0; lane < 4; ++lane) lane_max[c][lane] = 0;
    }
}

void narrow_word_planes_scalar(TileWork& work) {
    for (int c = 0; c < 3; ++c) {
        const uint16_t* words = work.word_plane(c);
        uint8_t* bytes = work.byte_plane(c);
        const int32_t length = work.plane_length[c];
        // Literals end at 250 and markers of in-range values at 255, so the cast loses nothing; a
        // channel with range_exceeded set is coded again by residual_pass.
        for (int32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(words[i]);
    }
}

uint32_t unpack_literals_scalar(const uint8_t* bytes, int16_t* residuals, int32_t n) {
    // A running maximum instead of a branch per byte.
    uint32_t largest = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t z = bytes[i];
        largest = std::max(largest, z);
        // Markers are converted like literals here, so the output is meaningless when the returned
        // maximum exceeds 250.
        residuals[i] = static_cast<int16_t>(unzigzag(z));
    }
    return largest;
}

bool unpack_escaped_scalar(const uint8_t* bytes, int16_t* residuals, int32_t n, int32_t& escape, int32_t length) {
    for (int32_t i = 0; i < n; ++i) {
        uint32_t z = bytes[i];
        if (z > LARGEST_LITERAL) {
            if (escape >= length) return false;  // a marker whose escape byte is missing
            // Marker 253 with escape byte 188 gives 2 * 256 + 188 = 700, which unzigzags to 350.
            z = ((z - ESCAPE_MARKER_BASE) << 8) + bytes[escape++];
        }
        residuals[i] = static_cast<int16_t>(unzigzag(z));
    }
    return true;
}

bool unpack_plane_escaped(TileWork& work, int c, const SimdKernels& kernels) {
    // The cursor runs in a local, so escape_pos[c], which is also the main-area size passed as n,
    // changes only on success.
    int32_t escape = work.escape_pos[c];
    if (!kernels.unpack_escaped(work.byte_plane(c), work.residuals(c), work.escape_pos[c], escape, work.plane_length[c]))
        return false;
    work.escape_pos[c] = escape;
    return true;
}

bool plane_escapes_complete(const uint8_t* bytes, uint32_t n, uint32_t length) {
    // Markers are the bytes above 250; counted branch-free.
    uint32_t markers = 0;
    for (uint32_t i = 0; i < n; ++i) markers += bytes[i] > LARGEST_LITERAL ? 1u : 0u;
    // Needs length >= n, as the subtraction is unsigned. Surplus escape bytes are accepted.
    return markers <= length - n;
}

bool unpack_plane_into(const uint8_t* bytes, int32_t n, int32_t length, int16_t* residuals, const SimdKernels& kernels) {
    if (length > n) {
        int32_t escape = n;
        return kernels.unpack_escaped(bytes, residuals, n, escape, length);
    }
    return kernels.unpack_literals(bytes, residuals, n) <= LARGEST_LITERAL;
}

bool unpack_plane(TileWork& work, int c, const SimdKernels& kernels) {
    if (work.plane_length[c] > work.escape_pos[c]) return unpack_plane_escaped(work, c, kernels);
    // No escape area: every byte must be a literal zigzag value, so the plane is refused
    // afterwards if a marker was among the bytes.
    return kernels.unpack_literals(work.byte_plane(c), work.residuals(c), work.escape_pos[c]) <= LARGEST_LITERAL;
}

}  // namespace tilepress::detail
