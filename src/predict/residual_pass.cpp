// Residual pass: path choice, the scalar path, and the portable rendering of the vector path.
#include "predict/residual_pass.hpp"

#include <algorithm>

#include "predict/predictors.hpp"
#include "predict/residual_symbols.hpp"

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

inline PixelValues pixel_values(const uint8_t* p, ptrdiff_t stride, const int16_t (*weights)[3]) {
    const uint8_t* a = p - stride;  // the pixel above
    const int32_t g = p[1], g_left = p[-2], g_above = a[1];
    const int32_t green_pair = g_left + g_above;
    const int32_t green_sum = weights[1][0] * a[-2] + weights[1][1] * g_above + weights[1][2] * g_left;
    const int32_t red_sum = weights[0][0] * (p[-3] + a[0]) + weights[0][1] * g + weights[0][2] * green_pair;
    const int32_t blue_sum = weights[2][0] * (p[-1] + a[2]) + weights[2][1] * g + weights[2][2] * green_pair;
    return PixelValues{{predicted_zigzag(p[0], red_sum), predicted_zigzag(g, green_sum), predicted_zigzag(p[2], blue_sum)}};
}

}  // namespace

void vector_row_values_scalar(TileWork& work, const uint8_t* row, ptrdiff_t stride, uint32_t m, int32_t lane_max[3][4]) {
    uint16_t* planes[3];
    for (int c = 0; c < 3; ++c) planes[c] = work.word_plane(c) + work.row_pos;
    for (uint32_t j = 0; j < m; j += 4) {
        for (uint32_t lane = 0; lane < 4; ++lane) {
            const PixelValues v = pixel_values(row + 3 * (j + lane), stride, work.model.weights);
            for (int c = 0; c < 3; ++c) {
                lane_max[c][lane] = std::max(lane_max[c][lane], static_cast<int32_t>(v.z[c]));
                planes[c][j + lane] = static_cast<uint16_t>(v.z[c]);
            }
        }
    }
}

void vector_row_tail(TileWork& work, const uint8_t* row, ptrdiff_t stride, uint32_t m, uint32_t w) {
    for (uint32_t j = m; j < w; ++j) {
        const PixelValues v = pixel_values(row + 3 * j, stride, work.model.weights);
        for (int c = 0; c < 3; ++c) {
            uint16_t* plane = work.word_plane(c);
            uint32_t z = v.z[c];
            if (z > LARGEST_LITERAL) {
                if (z > LARGEST_ZIGZAG) work.range_exceeded[c] = 1;
                plane[work.plane_length[c]++] = static_cast<uint16_t>(z & 255);
                z = ESCAPE_MARKER_BASE + (z >> 8);
            }
            plane[work.row_pos + j] = static_cast<uint16_t>(z);
        }
    }
}

void residual_pass_vector(TileWork& work, const PixelRows& pixels, const TileRect& tile, const SimdKernels& kernels) {
    int32_t lane_max[3][4] = {};
    const uint32_t w = tile.w;
    const uint32_t m = w - w % 4;
    for (uint32_t y = tile.y0; y < tile.y0 + tile.h; ++y) {
        const uint8_t* row = pixels.at(tile.x0, y);
        kernels.row_values(work, row, pixels.stride, m, lane_max);
        // The vector part's escapes first, then the tail's: escape bytes stay in raster order.
        escape_row_words(work, m, lane_max);
        vector_row_tail(work, row, pixels.stride, m, w);
        work.row_pos += static_cast<int32_t>(w);
    }
    kernels.narrow_planes(work);
}

void residual_pass_scalar(TileWork& work, const PixelRows& pixels, const TileRect& tile, const SimdKernels& kernels) {
    static constexpr int ORDER[3] = {1, 0, 2};  // green, red, blue
    const TileModel& model = work.model;
    for (const int c : ORDER) {
        if (!model.predictor_on[c]) {
            if (model.uniform) {
                delta_encode_uniform_region(work, pixels, tile, c);
            } else {
                delta_encode_region(work, pixels, tile, c, kernels);
            }
        } else {
            encode_channel(work, pixels, tile, c, model.weights[c], kernels);
        }
    }
}

void residual_pass(TileWork& work, const PixelRows& pixels, const TileRect& tile, const SimdKernels& kernels) {
    TileModel& model = work.model;
    if (tile.x0 > 0 && tile.y0 > 0 && model.predictor_on[0] && model.predictor_on[1] && model.predictor_on[2]) {
        work.vector_path = 1;
        residual_pass_vector(work, pixels, tile, kernels);
    } else {
        work.vector_path = 0;
        residual_pass_scalar(work, pixels, tile, kernels);
    }
    if (!work.range_exceeded[0] && !work.range_exceeded[1] && !work.range_exceeded[2]) return;

    // Some prediction overshot its component by more than 640: such a residual has no marker, so
    // the channel falls back to delta coding, which never leaves the range, and the tile is redone.
    for (int c = 0; c < 3; ++c) {
        if (!work.range_exceeded[c]) continue;
        for (int k = 0; k < 3; ++k) model.weights[c][k] = 0;
        model.predictor_on[c] = 0;
    }
    reset_tile(work, tile.pixels());
    work.vector_path = 0;
    residual_pass_scalar(work, pixels, tile, kernels);
}

}  // namespace tilepress::detail
