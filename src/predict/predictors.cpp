// Delta and predictive coding of one channel over a tile, both directions.
#include "predict/predictors.hpp"

#include "predict/residual_symbols.hpp"

namespace {

// Component offsets within a pixel.
constexpr int RED = 0;
constexpr int GREEN = 1;
constexpr int BLUE = 2;

// Prediction sum of channel C at `p`, which points at the pixel's channel-C component, with the row
// above `stride` bytes earlier. For red and blue, `g` points at the pixel's green component.
template <int C>
inline int32_t prediction_sum(const uint8_t* p, const uint8_t* g, int32_t stride, const int16_t weights[3]) {
    if constexpr (C == GREEN) {
        return weights[0] * p[-stride - 3] + weights[1] * p[-stride] + weights[2] * p[-3];
    } else {
        return weights[0] * (p[-3] + p[-stride]) + weights[1] * g[0] + weights[2] * (g[-3] + g[-stride]);
    }
}

template <int C>
void encode_predicted(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]) {
    uint32_t y = y0;
    if (y0 == 0) {
        delta_encode_region(state, x0, 0, w, 1, C);
        y = 1;
    }
    const int32_t stride = state.row_stride;
    for (; y < y0 + h; ++y) {
        const uint8_t* row = state.pixels + static_cast<size_t>(y) * stride;
        uint32_t x = x0;
        if (x0 == 0) {
            append_residual(state, C, row[C] - row[C - stride]);
            x = 1;
        }
        for (; x < x0 + w; ++x) {
            const uint8_t* p = row + 3 * x + C;
            const uint8_t* g = row + 3 * x + GREEN;
            const int32_t predicted = prediction_from_sum(prediction_sum<C>(p, g, stride, weights));
            append_residual(state, C, static_cast<int16_t>(p[0] - predicted));
        }
    }
}

template <int C>
void decode_predicted(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]) {
    uint32_t y = y0;
    if (y0 == 0) {
        delta_decode_region(state, x0, 0, w, 1, C);
        y = 1;
    }
    const int32_t stride = state.row_stride;
    const int16_t* residuals = reinterpret_cast<const int16_t*>(state.word_planes.data + C * state.plane_stride);
    int32_t pos = state.plane_pos[C];
    for (; y < y0 + h; ++y) {
        uint8_t* row = state.out_pixels.data + static_cast<size_t>(y) * stride;
        uint32_t x = x0;
        if (x0 == 0) {
            row[C] = static_cast<uint8_t>(row[C - stride] + residuals[pos++]);
            x = 1;
        }
        for (; x < x0 + w; ++x) {
            uint8_t* p = row + 3 * x + C;
            const uint8_t* g = row + 3 * x + GREEN;
            const int32_t predicted = prediction_from_sum(prediction_sum<C>(p, g, stride, weights));
            p[0] = static_cast<uint8_t>(predicted + residuals[pos++]);
        }
    }
    state.plane_pos[C] = pos;
}

}  // namespace

void delta_encode_region(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int c) {
    const int32_t stride = state.row_stride;
    for (uint32_t y = y0; y < y0 + h; ++y) {
        const uint8_t* p = state.pixels + static_cast<size_t>(y) * stride + 3 * static_cast<size_t>(x0) + c;
        uint32_t i = 0;
        if (x0 == 0) {
            append_residual(state, c, y0 == 0 ? p[0] : p[0] - p[-stride]);
            i = 1;
        }
        for (const uint8_t* q = p + 3 * static_cast<size_t>(i); i < w; ++i, q += 3) append_residual(state, c, q[0] - q[-3]);
    }
}

void delta_decode_region(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int c) {
    const int32_t stride = state.row_stride;
    const int16_t* residuals = reinterpret_cast<const int16_t*>(state.word_planes.data + c * state.plane_stride);
    int32_t pos = state.plane_pos[c];
    for (uint32_t y = y0; y < y0 + h; ++y) {
        uint8_t* p = state.out_pixels.data + static_cast<size_t>(y) * stride + 3 * static_cast<size_t>(x0) + c;
        uint32_t i = 0;
        if (x0 == 0) {
            // A region starting on row 0 carries column 0 raw on every row.
            const int32_t reference = y0 == 0 ? 0 : p[-stride];
            p[0] = static_cast<uint8_t>(reference + residuals[pos++]);
            i = 1;
        }
        for (uint8_t* q = p + 3 * static_cast<size_t>(i); i < w; ++i, q += 3) q[0] = static_cast<uint8_t>(q[-3] + residuals[pos++]);
    }
    state.plane_pos[c] = pos;
}

void encode_green(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]) {
    encode_predicted<GREEN>(state, x0, y0, w, h, weights);
}
void encode_red(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]) {
    encode_predicted<RED>(state, x0, y0, w, h, weights);
}
void encode_blue(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]) {
    encode_predicted<BLUE>(state, x0, y0, w, h, weights);
}
void decode_green(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]) {
    decode_predicted<GREEN>(state, x0, y0, w, h, weights);
}
void decode_red(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]) {
    decode_predicted<RED>(state, x0, y0, w, h, weights);
}
void decode_blue(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]) {
    decode_predicted<BLUE>(state, x0, y0, w, h, weights);
}
