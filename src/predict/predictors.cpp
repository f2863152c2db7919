// Delta and predictive coding of one channel over a tile, both directions.
#include "predict/predictors.hpp"

#include <cstring>

#include "predict/residual_symbols.hpp"
#include "predict/simd_dispatch.hpp"

namespace tilepress::detail {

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
void encode_predicted(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3],
                      SimdLevel level) {
    uint32_t y = y0;
    if (y0 == 0) {
        delta_encode_region_using(state, x0, 0, w, 1, C, level);
        y = 1;
    }
    const int32_t stride = state.row_stride;
    const int16_t k[3] = {weights[0], weights[1], weights[2]};  // not reloaded after each store
    ResidualWriter out(state, C);
    for (; y < y0 + h; ++y) {
        const uint8_t* row = state.pixels + static_cast<size_t>(y) * stride;
        uint32_t x = x0;
        if (x0 == 0) {
            out.append(row[C] - row[C - stride]);
            x = 1;
        }
#if TILEPRESS_HAVE_SSE41
        if (level == SimdLevel::avx2) x += predicted_row_avx2(C, row + 3 * static_cast<size_t>(x), stride, x0 + w - x, k, out);
        if (level != SimdLevel::plain) x += predicted_row_sse41(C, row + 3 * static_cast<size_t>(x), stride, x0 + w - x, k, out);
#endif
        for (; x < x0 + w; ++x) {
            const uint8_t* p = row + 3 * x + C;
            const uint8_t* g = row + 3 * x + GREEN;
            const int32_t predicted = prediction_from_sum(prediction_sum<C>(p, g, stride, k));
            out.append(static_cast<int16_t>(p[0] - predicted));
        }
    }
    out.finish(state, C);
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

// The tile decoder's inner loop over one row, all three channels per pixel. A predictive
// channel (P* = true) uses its weights, a delta-coded one its left neighbour. The left
// components and the green above-left one stay in registers from pixel to pixel, so the only
// chains are the three left-to-right recurrences, green first.
struct RowWeights {
    int32_t w[3][3];
};

template <bool PR, bool PG, bool PB>
void decode_row(uint8_t* p, const uint8_t* up, uint32_t count, const int16_t* const residuals[3], int32_t i,
                const RowWeights& k) {
    int32_t left_r = p[-3], left_g = p[-2], left_b = p[-1];
    int32_t up_left_g = up[-2];
    for (uint32_t x = 0; x < count; ++x, p += 3, up += 3, ++i) {
        const int32_t up_r = up[0], up_g = up[1], up_b = up[2];
        int32_t g;
        if constexpr (PG) {
            g = (prediction_from_sum(k.w[GREEN][0] * up_left_g + k.w[GREEN][1] * up_g + k.w[GREEN][2] * left_g) +
                 residuals[GREEN][i]) & 0xFF;
        } else {
            g = (left_g + residuals[GREEN][i]) & 0xFF;
        }
        const int32_t green_pair = left_g + up_g;
        int32_t r, b;
        if constexpr (PR) {
            r = (prediction_from_sum(k.w[RED][0] * (left_r + up_r) + k.w[RED][1] * g + k.w[RED][2] * green_pair) +
                 residuals[RED][i]) & 0xFF;
        } else {
            r = (left_r + residuals[RED][i]) & 0xFF;
        }
        if constexpr (PB) {
            b = (prediction_from_sum(k.w[BLUE][0] * (left_b + up_b) + k.w[BLUE][1] * g + k.w[BLUE][2] * green_pair) +
                 residuals[BLUE][i]) & 0xFF;
        } else {
            b = (left_b + residuals[BLUE][i]) & 0xFF;
        }
        p[0] = static_cast<uint8_t>(r);
        p[1] = static_cast<uint8_t>(g);
        p[2] = static_cast<uint8_t>(b);
        left_r = r;
        left_g = g;
        left_b = b;
        up_left_g = up_g;
    }
}

using RowDecoder = void (*)(uint8_t*, const uint8_t*, uint32_t, const int16_t* const[3], int32_t, const RowWeights&);

// Indexed by predictive red | green << 1 | blue << 2.
constexpr RowDecoder ROW_DECODERS[8] = {
    decode_row<false, false, false>, decode_row<true, false, false>, decode_row<false, true, false>,
    decode_row<true, true, false>,   decode_row<false, false, true>, decode_row<true, false, true>,
    decode_row<false, true, true>,   decode_row<true, true, true>,
};

// Image row 0: every channel against its left neighbour.
void decode_row_left(uint8_t* p, uint32_t count, const int16_t* const residuals[3], int32_t i) {
    int32_t left[3] = {p[-3], p[-2], p[-1]};
    for (uint32_t x = 0; x < count; ++x, p += 3, ++i) {
        for (int c = 0; c < 3; ++c) {
            left[c] = (left[c] + residuals[c][i]) & 0xFF;
            p[c] = static_cast<uint8_t>(left[c]);
        }
    }
}

}  // namespace

void delta_encode_region(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int c) {
    delta_encode_region_using(state, x0, y0, w, h, c, simd_best_level());
}

void delta_encode_region_using(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int c,
                               SimdLevel level) {
    const int32_t stride = state.row_stride;
    ResidualWriter out(state, c);
    for (uint32_t y = y0; y < y0 + h; ++y) {
        const uint8_t* p = state.pixels + static_cast<size_t>(y) * stride + 3 * static_cast<size_t>(x0) + c;
        uint32_t i = 0;
        if (x0 == 0) {
            out.append(y0 == 0 ? p[0] : p[0] - p[-stride]);
            i = 1;
        }
#if TILEPRESS_HAVE_SSE41
        if (level != SimdLevel::plain) i += delta_row_sse41(p + 3 * static_cast<size_t>(i), w - i, c, out);
#endif
        (void)level;
        for (const uint8_t* q = p + 3 * static_cast<size_t>(i); i < w; ++i, q += 3) out.append(q[0] - q[-3]);
    }
    out.finish(state, c);
}

void delta_encode_uniform_region(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int c) {
    const int32_t stride = state.row_stride;
    ResidualWriter out(state, c);
    for (uint32_t y = y0; y < y0 + h; ++y) {
        const uint8_t* p = state.pixels + static_cast<size_t>(y) * stride + 3 * static_cast<size_t>(x0) + c;
        if (x0 == 0) {
            out.append(y0 == 0 ? p[0] : p[0] - p[-stride]);
        } else {
            out.append(p[0] - p[-3]);
        }
        // Every other pixel of the row equals its left neighbour.
        std::memset(out.plane + out.pos, 0, w - 1);
        out.pos += static_cast<int32_t>(w - 1);
    }
    out.finish(state, c);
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
    encode_predicted<GREEN>(state, x0, y0, w, h, weights, simd_best_level());
}
void encode_red(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]) {
    encode_predicted<RED>(state, x0, y0, w, h, weights, simd_best_level());
}
void encode_blue(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]) {
    encode_predicted<BLUE>(state, x0, y0, w, h, weights, simd_best_level());
}
void encode_channel_using(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int c,
                          const int16_t weights[3], SimdLevel level) {
    if (c == RED) encode_predicted<RED>(state, x0, y0, w, h, weights, level);
    if (c == GREEN) encode_predicted<GREEN>(state, x0, y0, w, h, weights, level);
    if (c == BLUE) encode_predicted<BLUE>(state, x0, y0, w, h, weights, level);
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

void decode_tile(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    decode_tile_using(state, x0, y0, w, h, simd_best_level());
}

void decode_tile_using(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, SimdLevel level) {
    bool predictive[3];
    RowWeights k;
    for (int c = 0; c < 3; ++c) {
        predictive[c] = state.weights[c][0] != 0 || state.weights[c][1] != 0 || state.weights[c][2] != 0;
        for (int j = 0; j < 3; ++j) k.w[c][j] = state.weights[c][j];
    }
    const int modes = predictive[RED] | predictive[GREEN] << 1 | predictive[BLUE] << 2;
    const RowDecoder decode = ROW_DECODERS[modes];
    const int16_t* residuals[3];
    for (int c = 0; c < 3; ++c)
        residuals[c] = reinterpret_cast<const int16_t*>(state.word_planes.data + c * state.plane_stride) + state.plane_pos[c];

    const int32_t stride = state.row_stride;
    // Column 0 of row y: against the pixel above, or raw on image row 0 and, for a delta channel,
    // on every row of a tile that starts on row 0.
    const auto column_0 = [&](uint8_t* p, uint32_t y, int32_t i) {
        for (int c = 0; c < 3; ++c) {
            const bool raw = y == 0 || (!predictive[c] && y0 == 0);
            p[c] = static_cast<uint8_t>((raw ? 0 : p[c - stride]) + residuals[c][i]);
        }
    };
    const uint32_t skip = x0 == 0 ? 1 : 0;  // column 0 is done before the row loops
    const uint32_t count = w - skip;
    const int32_t row_length = static_cast<int32_t>(w);
    const bool four_rows = level != SimdLevel::plain && count >= 4;
    const bool eight_rows = level == SimdLevel::avx2 && count >= 8;
    int32_t i = 0;  // residual index of row y's first pixel
    for (uint32_t y = y0; y < y0 + h;) {
        uint8_t* p = state.out_pixels.data + static_cast<size_t>(y) * stride + 3 * static_cast<size_t>(x0);
#if TILEPRESS_HAVE_SSE41
        // Groups of eight rows with AVX2, else four with SSE4.1, below the image's top row.
        const uint32_t group = y == 0 ? 0 : eight_rows && y + 8 <= y0 + h ? 8 : four_rows && y + 4 <= y0 + h ? 4 : 0;
        if (group != 0) {
            if (skip)
                for (int32_t r = 0; r < static_cast<int32_t>(group); ++r)
                    column_0(p + r * stride, y + static_cast<uint32_t>(r), i + r * row_length);
            (group == 8 ? decode_rows8_avx2 : decode_rows4_sse41)(modes, p + 3 * skip, stride, count, residuals,
                                                                   i + static_cast<int32_t>(skip), row_length, state.weights);
            y += group;
            i += static_cast<int32_t>(group) * row_length;
            continue;
        }
#endif
        (void)four_rows;
        (void)eight_rows;
        if (skip) column_0(p, y, i);
        if (y == 0) {
            decode_row_left(p + 3 * skip, count, residuals, i + static_cast<int32_t>(skip));
        } else {
            decode(p + 3 * skip, p + 3 * skip - stride, count, residuals, i + static_cast<int32_t>(skip), k);
        }
        ++y;
        i += row_length;
    }
    for (int c = 0; c < 3; ++c) state.plane_pos[c] += i;
}

}  // namespace tilepress::detail
