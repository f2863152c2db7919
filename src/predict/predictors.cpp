// Delta and predictive coding of one channel over a tile, both directions.
#include "predict/predictors.hpp"

#include <cstring>

#include "predict/residual_symbols.hpp"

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
    // Weights have 10 fraction bits. With {-1024, 1024, 1024}, up-left 10, up 12 and left 11, the
    // sum is 1024 * 13, a prediction of 13.
    if constexpr (C == GREEN) {
        return weights[0] * p[-stride - 3] + weights[1] * p[-stride] + weights[2] * p[-3];
    } else {
        // g[0] is the green of the pixel being coded, so a decoder must have restored green before
        // it can compute red or blue. The two neighbours enter as a sum, so a mean needs a weight
        // of 512, not 1024.
        return weights[0] * (p[-3] + p[-stride]) + weights[1] * g[0] + weights[2] * (g[-3] + g[-stride]);
    }
}

// Codes rows in raster order from original pixels, which the decoder will have restored by the
// time it needs them. The column and row cases here must stay matched with decode_predicted and
// decode_tile_residuals, or the residuals no longer line up.
template <int C>
void encode_predicted(TileWork& work, const PixelRows& pixels, const TileRect& tile, const int16_t weights[3],
                      const SimdKernels& kernels) {
    const uint32_t x0 = tile.x0, y0 = tile.y0, w = tile.w, h = tile.h;
    uint32_t y = y0;
    // Image row 0 has no row above to predict from, so it is delta coded whatever the weights.
    // That call opens and finishes its own writer on the same channel, which is why the writer for
    // the other rows is made only after it.
    if (y0 == 0) {
        delta_encode_region(work, pixels, TileRect{x0, 0, w, 1}, C, kernels);
        y = 1;
    }
    const int32_t stride = static_cast<int32_t>(pixels.stride);
    const int16_t k[3] = {weights[0], weights[1], weights[2]};  // not reloaded after each store
    ResidualWriter out(work, C);
    for (; y < y0 + h; ++y) {
        const uint8_t* row = pixels.row(y);
        uint32_t x = x0;
        // Column 0 has no left neighbour and is coded against the pixel above. That pixel exists,
        // since row 0 was handled before and y is at least 1 here.
        if (x0 == 0) {
            out.append(row[C] - row[C - stride]);
            x = 1;
        }
        // Each kernel codes as many pixels as fit its step and returns that number, possibly 0;
        // the next one takes over from there. With steps of 16 and 8 and 29 pixels to go, they
        // code 16 and 8 and the plain loop codes 5.
        x += kernels.predicted_wide(C, row + 3 * static_cast<size_t>(x), stride, x0 + w - x, k, out);
        x += kernels.predicted_row(C, row + 3 * static_cast<size_t>(x), stride, x0 + w - x, k, out);
        for (; x < x0 + w; ++x) {
            const uint8_t* p = row + 3 * x + C;
            const uint8_t* g = row + 3 * x + GREEN;
            const int32_t predicted = prediction_from_sum(prediction_sum<C>(p, g, stride, k));
            // The vector twins clamp a negative sum to 0 but set no upper limit. With weights of
            // at most 4095 a red or blue prediction reaches 4095 * 1275 >> 10 = 5098, so the
            // residual still fits sixteen bits.
            out.append(static_cast<int16_t>(p[0] - predicted));
        }
    }
    out.finish(work, C);
}

// Works in place: every prediction reads pixels already written to the output, so rows go down and
// pixels go left to right. For red and blue the tile's green must be complete first.
template <int C>
void decode_predicted(const PixelRowsOut& pixels, TileWork& work, const TileRect& tile, const int16_t weights[3]) {
    const uint32_t x0 = tile.x0, y0 = tile.y0, w = tile.w, h = tile.h;
    uint32_t y = y0;
    if (y0 == 0) {
        delta_decode_region(pixels, work, TileRect{x0, 0, w, 1}, C);
        y = 1;
    }
    const int32_t stride = static_cast<int32_t>(pixels.stride);
    const int16_t* residuals = work.residuals(C);
    // Read after the row 0 call, which moves the channel's position on by w residuals; an earlier
    // copy would decode those again.
    int32_t pos = work.plane_pos[C];
    for (; y < y0 + h; ++y) {
        uint8_t* row = pixels.row(y);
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
    work.plane_pos[C] = pos;
}

// The tile decoder's inner loop over one row, all three channels per pixel. A predictive
// channel (P* = true) uses its weights, a delta-coded one its left neighbour. The left
// components and the green above-left one stay in registers from pixel to pixel, so the only
// chains are the three left-to-right recurrences, green first.
struct RowWeights {
    // Indexed by channel, then weight; widened once per tile so that the row loop multiplies
    // 32-bit values directly.
    int32_t w[3][3];
};

template <bool PR, bool PG, bool PB>
void decode_row(uint8_t* p, const uint8_t* up, uint32_t count, const int16_t* const residuals[3], int32_t i,
                const RowWeights& k) {
    // The caller must have a decoded pixel to the left of p, so column 0 of the image is never
    // passed in here.
    int32_t left_r = p[-3], left_g = p[-2], left_b = p[-1];
    int32_t up_left_g = up[-2];
    for (uint32_t x = 0; x < count; ++x, p += 3, up += 3, ++i) {
        const int32_t up_r = up[0], up_g = up[1], up_b = up[2];
        int32_t g;
        if constexpr (PG) {
            // The mask keeps the register equal to the byte stored in the row, because g becomes
            // the next pixel's left_g. A prediction of 250 with a residual of 10 gives 260,
            // carried on as 4.
            g = (prediction_from_sum(k.w[GREEN][0] * up_left_g + k.w[GREEN][1] * up_g + k.w[GREEN][2] * left_g) +
                 residuals[GREEN][i]) & 0xFF;
        } else {
            g = (left_g + residuals[GREEN][i]) & 0xFF;
        }
        // Taken before left_g is overwritten below: red and blue need the left pixel's green here,
        // not the current one.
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
    // Like decode_row, this needs a decoded pixel before p. Predictive channels come here too,
    // because their encoder also delta codes row 0.
    int32_t left[3] = {p[-3], p[-2], p[-1]};
    for (uint32_t x = 0; x < count; ++x, p += 3, ++i) {
        for (int c = 0; c < 3; ++c) {
            left[c] = (left[c] + residuals[c][i]) & 0xFF;
            p[c] = static_cast<uint8_t>(left[c]);
        }
    }
}

}  // namespace

void delta_encode_region(TileWork& work, const PixelRows& pixels, const TileRect& tile, int c, const SimdKernels& kernels) {
    const uint32_t x0 = tile.x0, y0 = tile.y0, w = tile.w, h = tile.h;
    const ptrdiff_t stride = pixels.stride;
    ResidualWriter out(work, c);
    for (uint32_t y = y0; y < y0 + h; ++y) {
        const uint8_t* p = pixels.at(x0, y) + c;
        uint32_t i = 0;
        if (x0 == 0) {
            // The test is on y0, not y: a region starting on row 0 sends column 0 raw on every
            // row. Values 100 and 103 below each other give 100 and 103 there, but in a region
            // starting further down the second gives 3.
            out.append(y0 == 0 ? p[0] : p[0] - p[-stride]);
            i = 1;
        }
        // The kernel reads the component three bytes before its first one, so column 0 has to be
        // appended beforehand.
        i += kernels.delta_row(p + 3 * static_cast<size_t>(i), w - i, c, out);
        for (const uint8_t* q = p + 3 * static_cast<size_t>(i); i < w; ++i, q += 3) out.append(q[0] - q[-3]);
    }
    out.finish(work, c);
}

// The caller must know that each row holds a single value of this channel; nothing is checked and
// a differing pixel would be lost. Rows may differ from each other. The width must be at least 1,
// as w - 1 is unsigned.
void delta_encode_uniform_region(TileWork& work, const PixelRows& pixels, const TileRect& tile, int c) {
    const uint32_t x0 = tile.x0, y0 = tile.y0, w = tile.w, h = tile.h;
    const ptrdiff_t stride = pixels.stride;
    ResidualWriter out(work, c);
    for (uint32_t y = y0; y < y0 + h; ++y) {
        const uint8_t* p = pixels.at(x0, y) + c;
        if (x0 == 0) {
            out.append(y0 == 0 ? p[0] : p[0] - p[-stride]);
        } else {
            out.append(p[0] - p[-3]);
        }
        // Every other pixel of the row equals its left neighbour.
        std::memset(out.plane + out.pos, 0, w - 1);
        out.pos += static_cast<int32_t>(w - 1);
    }
    out.finish(work, c);
}

void delta_decode_region(const PixelRowsOut& pixels, TileWork& work, const TileRect& tile, int c) {
    const uint32_t x0 = tile.x0, y0 = tile.y0, w = tile.w, h = tile.h;
    const ptrdiff_t stride = pixels.stride;
    const int16_t* residuals = work.residuals(c);
    int32_t pos = work.plane_pos[c];
    for (uint32_t y = y0; y < y0 + h; ++y) {
        uint8_t* p = pixels.at(x0, y) + c;
        uint32_t i = 0;
        if (x0 == 0) {
            // A region starting on row 0 carries column 0 raw on every row.
            const int32_t reference = y0 == 0 ? 0 : p[-stride];
            p[0] = static_cast<uint8_t>(reference + residuals[pos++]);
            i = 1;
        }
        // q[-3] may have been written one step earlier, so this loop cannot be reordered. The cast
        // wraps modulo 256.
        for (uint8_t* q = p + 3 * static_cast<size_t>(i); i < w; ++i, q += 3) q[0] = static_cast<uint8_t>(q[-3] + residuals[pos++]);
    }
    work.plane_pos[c] = pos;
}

void encode_channel(TileWork& work, const PixelRows& pixels, const TileRect& tile, int c, const int16_t weights[3],
                    const SimdKernels& kernels) {
    // Turns the run-time channel into a template argument; a value outside 0..2 codes nothing.
    if (c == RED) encode_predicted<RED>(work, pixels, tile, weights, kernels);
    if (c == GREEN) encode_predicted<GREEN>(work, pixels, tile, weights, kernels);
    if (c == BLUE) encode_predicted<BLUE>(work, pixels, tile, weights, kernels);
}

void decode_channel(const PixelRowsOut& pixels, TileWork& work, const TileRect& tile, int c, const int16_t weights[3]) {
    // Callers decoding a whole tile this way must run green before red and blue, whose predictions
    // read it from the pixels.
    if (c == RED) decode_predicted<RED>(pixels, work, tile, weights);
    if (c == GREEN) decode_predicted<GREEN>(pixels, work, tile, weights);
    if (c == BLUE) decode_predicted<BLUE>(pixels, work, tile, weights);
}

void decode_tile(const PixelRowsOut& pixels, TileWork& work, const TileRect& tile, const SimdKernels& kernels) {
    const int16_t* residuals[3];
    // The pointers already include each channel's position, so the row loops count from 0. The
    // positions move on afterwards by the tile's pixel count, ready for the next tile.
    for (int c = 0; c < 3; ++c) residuals[c] = work.residuals(c) + work.plane_pos[c];
    decode_tile_residuals(pixels, residuals, work.model.weights, tile, kernels);
    for (int c = 0; c < 3; ++c) work.plane_pos[c] += static_cast<int32_t>(tile.pixels());
}

void decode_tile_residuals(const PixelRowsOut& pixels, const int16_t* const residuals[3], const int16_t (&weights)[3][3],
                           const TileRect& tile, const SimdKernels& kernels) {
    const uint32_t x0 = tile.x0, y0 = tile.y0, w = tile.w, h = tile.h;
    bool predictive[3];
    RowWeights k;
    for (int c = 0; c < 3; ++c) {
        // An all-zero triple marks a delta-coded channel, not a prediction of zero.
        predictive[c] = weights[c][0] != 0 || weights[c][1] != 0 || weights[c][2] != 0;
        for (int j = 0; j < 3; ++j) k.w[c][j] = weights[c][j];
    }
    // The bit order must match ROW_DECODERS, and the group kernels receive the same value. Red and
    // blue predictive with green delta coded gives 1 | 4 = 5, which is decode_row<true, false,
    // true>.
    const int modes = predictive[RED] | predictive[GREEN] << 1 | predictive[BLUE] << 2;
    const RowDecoder decode = ROW_DECODERS[modes];
    const int32_t stride = static_cast<int32_t>(pixels.stride);
    // Column 0 of row y: against the pixel above, or raw on image row 0 and, for a delta channel,
    // on every row of a tile that starts on row 0.
    const auto column_0 = [&](uint8_t* p, uint32_t y, int32_t i) {
        for (int c = 0; c < 3; ++c) {
            // A predictive channel is raw on row 0 only, because encode_predicted hands just that
            // one row to the delta coder.
            const bool raw = y == 0 || (!predictive[c] && y0 == 0);
            p[c] = static_cast<uint8_t>((raw ? 0 : p[c - stride]) + residuals[c][i]);
        }
    };
    const uint32_t skip = x0 == 0 ? 1 : 0;  // column 0 is done before the row loops
    // Becomes 0 for a tile one pixel wide at column 0; column_0 then does all the work and the row
    // loops do nothing.
    const uint32_t count = w - skip;
    const int32_t row_length = static_cast<int32_t>(w);
    // Groups of eight rows where the kernels have such a loop, else four, below the image's top row.
    const bool eight_rows = kernels.decode_rows_wide != nullptr && count >= 8;
    const bool four_rows = kernels.decode_rows != nullptr && count >= 4;
    int32_t i = 0;  // residual index of row y's first pixel
    for (uint32_t y = y0; y < y0 + h;) {
        uint8_t* p = pixels.at(x0, y);
        // Row 0 is decoded alone, having no row above. With both kernels usable, a tile of 16 rows
        // from row 0 goes as row 0, rows 1-8, rows 9-12, then 13, 14 and 15 singly.
        const uint32_t group = y == 0 ? 0 : eight_rows && y + 8 <= y0 + h ? 8 : four_rows && y + 4 <= y0 + h ? 4 : 0;
        if (group != 0) {
            // Column 0 of the whole group comes first, since the kernel starts at column 1 and
            // needs its left neighbours. The order is top to bottom, as each row's column 0 may
            // refer to the one above.
            if (skip)
                for (int32_t r = 0; r < static_cast<int32_t>(group); ++r)
                    column_0(p + r * stride, y + static_cast<uint32_t>(r), i + r * row_length);
            (group == 8 ? kernels.decode_rows_wide : kernels.decode_rows)(
                modes, p + 3 * skip, stride, count, residuals, i + static_cast<int32_t>(skip), row_length, weights);
            y += group;
            i += static_cast<int32_t>(group) * row_length;
            continue;
        }
        if (skip) column_0(p, y, i);
        if (y == 0) {
            decode_row_left(p + 3 * skip, count, residuals, i + static_cast<int32_t>(skip));
        } else {
            decode(p + 3 * skip, p + 3 * skip - stride, count, residuals, i + static_cast<int32_t>(skip), k);
        }
        ++y;
        i += row_length;
    }
}

}  // namespace tilepress::detail
