// Residual pass: path choice, the scalar path, and the portable rendering of the vector path.
#include "predict/residual_pass.hpp"

#include <algorithm>

#include "predict/predictors.hpp"
#include "predict/residual_symbols.hpp"
#include "predict/simd_dispatch.hpp"

namespace tilepress::detail {

namespace {

// Zigzag values of one pixel's three channels; `p` points at its red component, the row above is
// `stride` bytes earlier. All three channels are predicted (the pixel has all three neighbours).
struct PixelValues {
    uint32_t z[3];
};

inline uint32_t predicted_zigzag(int32_t value, int32_t sum) {
    return zigzag(value - prediction_from_sum(sum));
}

inline PixelValues pixel_values(const uint8_t* p, int32_t stride, const int16_t (*weights)[3]) {
    const uint8_t* a = p - stride;  // the pixel above
    const int32_t g = p[1], g_left = p[-2], g_above = a[1];
    const int32_t green_pair = g_left + g_above;
    const int32_t green_sum = weights[1][0] * a[-2] + weights[1][1] * g_above + weights[1][2] * g_left;
    const int32_t red_sum = weights[0][0] * (p[-3] + a[0]) + weights[0][1] * g + weights[0][2] * green_pair;
    const int32_t blue_sum = weights[2][0] * (p[-1] + a[2]) + weights[2][1] * g + weights[2][2] * green_pair;
    return PixelValues{{predicted_zigzag(p[0], red_sum), predicted_zigzag(g, green_sum), predicted_zigzag(p[2], blue_sum)}};
}

}  // namespace

void vector_row_values_scalar(CodecState& state, const uint8_t* row, uint32_t m, int32_t lane_max[3][4]) {
    const int32_t stride = state.row_stride;
    uint16_t* planes[3];
    for (int c = 0; c < 3; ++c) planes[c] = state.word_planes.data + c * state.plane_stride + state.row_pos;
    for (uint32_t j = 0; j < m; j += 4) {
        for (uint32_t lane = 0; lane < 4; ++lane) {
            const PixelValues v = pixel_values(row + 3 * (j + lane), stride, state.weights);
            for (int c = 0; c < 3; ++c) {
                lane_max[c][lane] = std::max(lane_max[c][lane], static_cast<int32_t>(v.z[c]));
                planes[c][j + lane] = static_cast<uint16_t>(v.z[c]);
            }
        }
    }
}

void vector_row_tail(CodecState& state, const uint8_t* row, uint32_t m, uint32_t w) {
    const int32_t stride = state.row_stride;
    for (uint32_t j = m; j < w; ++j) {
        const PixelValues v = pixel_values(row + 3 * j, stride, state.weights);
        for (int c = 0; c < 3; ++c) {
            uint16_t* plane = state.word_planes.data + c * state.plane_stride;
            uint32_t z = v.z[c];
            if (z > LARGEST_LITERAL) {
                if (z > LARGEST_ZIGZAG) state.range_exceeded[c] = 1;
                plane[state.plane_length[c]++] = static_cast<uint16_t>(z & 255);
                z = ESCAPE_MARKER_BASE + (z >> 8);
            }
            plane[state.row_pos + j] = static_cast<uint16_t>(z);
        }
    }
}

namespace {

inline void row_values(CodecState& state, const uint8_t* row, uint32_t m, int32_t lane_max[3][4], SimdLevel level) {
#if TILEPRESS_HAVE_SSE41
    if (level == SimdLevel::avx2) return vector_row_values_avx2(state, row, m, lane_max);
    if (level == SimdLevel::sse41) return vector_row_values_sse41(state, row, m, lane_max);
#endif
    (void)level;
    vector_row_values_scalar(state, row, m, lane_max);
}

inline void narrow(CodecState& state, SimdLevel level) {
#if TILEPRESS_HAVE_SSE41
    if (level != SimdLevel::plain) return narrow_word_planes_sse41(state);
#endif
    (void)level;
    narrow_word_planes_scalar(state);
}

}  // namespace

void vector_row_values(CodecState& state, const uint8_t* row, uint32_t m, int32_t lane_max[3][4]) {
    row_values(state, row, m, lane_max, simd_best_level());
}

void residual_pass_vector(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    residual_pass_vector_using(state, x0, y0, w, h, simd_best_level());
}

void residual_pass_vector_using(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, SimdLevel level) {
    int32_t lane_max[3][4] = {};
    const uint32_t m = w - w % 4;
    for (uint32_t y = y0; y < y0 + h; ++y) {
        const uint8_t* row = state.pixels + static_cast<size_t>(y) * state.row_stride + 3 * static_cast<size_t>(x0);
        row_values(state, row, m, lane_max, level);
        // The vector part's escapes first, then the tail's: escape bytes stay in raster order.
        escape_row_words(state, m, lane_max);
        vector_row_tail(state, row, m, w);
        state.row_pos += static_cast<int32_t>(w);
    }
    narrow(state, level);
}

void residual_pass_scalar(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    static constexpr int ORDER[3] = {1, 0, 2};  // green, red, blue
    for (const int c : ORDER) {
        if (!state.predictor_on[c]) {
            if (state.tile_uniform) {
                delta_encode_uniform_region(state, x0, y0, w, h, c);
            } else {
                delta_encode_region(state, x0, y0, w, h, c);
            }
        } else if (c == 1) {
            encode_green(state, x0, y0, w, h, state.weights[1]);
        } else if (c == 0) {
            encode_red(state, x0, y0, w, h, state.weights[0]);
        } else {
            encode_blue(state, x0, y0, w, h, state.weights[2]);
        }
    }
}

void residual_pass(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    if (x0 > 0 && y0 > 0 && state.predictor_on[0] && state.predictor_on[1] && state.predictor_on[2]) {
        state.vector_path = 1;
        residual_pass_vector(state, x0, y0, w, h);
    } else {
        state.vector_path = 0;
        residual_pass_scalar(state, x0, y0, w, h);
    }
    if (!state.range_exceeded[0] && !state.range_exceeded[1] && !state.range_exceeded[2]) return;

    // Some prediction overshot its component by more than 640: such a residual has no marker, so
    // the channel falls back to delta coding, which never leaves the range, and the tile is redone.
    for (int c = 0; c < 3; ++c) {
        if (!state.range_exceeded[c]) continue;
        for (int k = 0; k < 3; ++k) state.weights[c][k] = 0;
        state.predictor_on[c] = 0;
    }
    reset_tile(state, w * h);
    state.vector_path = 0;
    residual_pass_scalar(state, x0, y0, w, h);
}

}  // namespace tilepress::detail
