// Normal equations of the channel predictors, accumulated exactly in integers, solved in doubles.
#include "predict/weight_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "predict/simd_dispatch.hpp"

namespace tilepress::detail {

namespace {

constexpr int RED = 0;
constexpr int GREEN = 1;
constexpr int BLUE = 2;

// S00, S01, S02, S11, S12, S22, T0, T1, T2, in the order of TileSums.
struct NormalSums {
    uint64_t s00 = 0, s01 = 0, s02 = 0, s11 = 0, s12 = 0, s22 = 0, t0 = 0, t1 = 0, t2 = 0;
};
static_assert(sizeof(NormalSums) == sizeof(uint64_t[NORMAL_SUMS]));

// Each product is at most 510 x 510 < 2^18, so up to 2^14 of them add up in 32 bits; rows are
// summed in such chunks and then carried into the 64-bit totals.
constexpr uint32_t CHUNK_PIXELS = 1u << 14;

// Regressors r0, r1, r2 and target t of channel C at pixel p (its channel-C component).
template <int C>
inline void regressors(const uint8_t* p, int32_t stride, uint32_t& r0, uint32_t& r1, uint32_t& r2, uint32_t& t) {
    if constexpr (C == GREEN) {
        r0 = p[-stride - 3];
        r1 = p[-stride];
        r2 = p[-3];
    } else {
        const uint8_t* g = p + (GREEN - C);
        r0 = static_cast<uint32_t>(p[-3]) + p[-stride];
        r1 = g[0];
        r2 = static_cast<uint32_t>(g[-3]) + g[-stride];
    }
    t = p[0];
}

template <int C>
NormalSums accumulate(const PixelRows& pixels, const TileRect& tile) {
    NormalSums sums;
    const uint32_t x0 = tile.x0, y0 = tile.y0, w = tile.w, h = tile.h;
    const int32_t stride = static_cast<int32_t>(pixels.stride);
    for (uint32_t y = y0 + 1; y < y0 + h; ++y) {
        const uint8_t* row = pixels.row(y) + C;
        for (uint32_t from = x0 + 1; from < x0 + w; from += CHUNK_PIXELS) {
            const uint32_t to = from + CHUNK_PIXELS < x0 + w ? from + CHUNK_PIXELS : x0 + w;
            uint32_t s00 = 0, s01 = 0, s02 = 0, s11 = 0, s12 = 0, s22 = 0, t0 = 0, t1 = 0, t2 = 0;
            for (uint32_t x = from; x < to; ++x) {
                uint32_t r0, r1, r2, t;
                regressors<C>(row + 3 * static_cast<size_t>(x), stride, r0, r1, r2, t);
                s00 += r0 * r0;
                s01 += r0 * r1;
                s02 += r0 * r2;
                s11 += r1 * r1;
                s12 += r1 * r2;
                s22 += r2 * r2;
                t0 += t * r0;
                t1 += t * r1;
                t2 += t * r2;
            }
            sums.s00 += s00;
            sums.s01 += s01;
            sums.s02 += s02;
            sums.s11 += s11;
            sums.s12 += s12;
            sums.s22 += s22;
            sums.t0 += t0;
            sums.t1 += t1;
            sums.t2 += t2;
        }
    }
    return sums;
}

// Solves one channel's normal equations and stores its weights and flag.
void solve_channel(TileModel& model, int c, const NormalSums& sums) {
    // Every sum is an integer below 2^53, so the conversions are exact.
    double matrix[9] = {static_cast<double>(sums.s00), static_cast<double>(sums.s01), static_cast<double>(sums.s02),
                        static_cast<double>(sums.s01), static_cast<double>(sums.s11), static_cast<double>(sums.s12),
                        static_cast<double>(sums.s02), static_cast<double>(sums.s12), static_cast<double>(sums.s22)};
    double rhs[3] = {static_cast<double>(sums.t0), static_cast<double>(sums.t1), static_cast<double>(sums.t2)};
    int16_t weights[3] = {0, 0, 0};
    const bool accepted = cholesky_solve3(matrix, rhs) && quantize_weights(rhs, weights);
    for (int k = 0; k < 3; ++k) model.weights[c][k] = accepted ? weights[k] : 0;
    model.predictor_on[c] = accepted ? 1 : 0;
}

template <int C>
void fit_channel(TileModel& model, const PixelRows& pixels, const TileRect& tile) {
    solve_channel(model, C, accumulate<C>(pixels, tile));
}

// The one-pass fit: per row, the regressors of all three channels are laid out as 16-bit
// columns, and the 24 distinct sums (red and blue share the three that involve only green) are
// dot products of those columns, which the compiler turns into vector multiply-adds.
constexpr uint32_t COLUMN_SAMPLES = 256;

struct Columns {
    int16_t g_up_left[COLUMN_SAMPLES], g_up[COLUMN_SAMPLES], g_left[COLUMN_SAMPLES], g[COLUMN_SAMPLES];
    int16_t green_pair[COLUMN_SAMPLES], red_pair[COLUMN_SAMPLES], red[COLUMN_SAMPLES];
    int16_t blue_pair[COLUMN_SAMPLES], blue[COLUMN_SAMPLES];
};

// Sum of a[i] * b[i] for i < n. Each product is below 2^18 and n <= 256, so 32 bits suffice.
inline int64_t dot(const int16_t* a, const int16_t* b, uint32_t n) {
    int32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

void accumulate_columns(const Columns& k, uint32_t n, NormalSums& green, NormalSums& red, NormalSums& blue) {
    green.s00 += dot(k.g_up_left, k.g_up_left, n);
    green.s01 += dot(k.g_up_left, k.g_up, n);
    green.s02 += dot(k.g_up_left, k.g_left, n);
    green.s11 += dot(k.g_up, k.g_up, n);
    green.s12 += dot(k.g_up, k.g_left, n);
    green.s22 += dot(k.g_left, k.g_left, n);
    green.t0 += dot(k.g, k.g_up_left, n);
    green.t1 += dot(k.g, k.g_up, n);
    green.t2 += dot(k.g, k.g_left, n);

    const int64_t g_g = dot(k.g, k.g, n), g_pair = dot(k.g, k.green_pair, n);
    const int64_t pair_pair = dot(k.green_pair, k.green_pair, n);
    red.s00 += dot(k.red_pair, k.red_pair, n);
    red.s01 += dot(k.red_pair, k.g, n);
    red.s02 += dot(k.red_pair, k.green_pair, n);
    red.t0 += dot(k.red, k.red_pair, n);
    red.t1 += dot(k.red, k.g, n);
    red.t2 += dot(k.red, k.green_pair, n);
    blue.s00 += dot(k.blue_pair, k.blue_pair, n);
    blue.s01 += dot(k.blue_pair, k.g, n);
    blue.s02 += dot(k.blue_pair, k.green_pair, n);
    blue.t0 += dot(k.blue, k.blue_pair, n);
    blue.t1 += dot(k.blue, k.g, n);
    blue.t2 += dot(k.blue, k.green_pair, n);
    for (NormalSums* sums : {&red, &blue}) {
        sums->s11 += g_g;
        sums->s12 += g_pair;
        sums->s22 += pair_pair;
    }
}

}  // namespace

bool cholesky_solve3(double matrix[9], double rhs[3]) {
    double* m = matrix;
    // "not (pivot >= eps)" rather than "pivot < eps", so that a NaN pivot fails too.
    if (!(m[0] >= CHOLESKY_EPSILON)) return false;
    const double d0 = 1.0 / std::sqrt(m[0]);
    const double l10 = m[1] * d0;
    const double l20 = m[2] * d0;

    const double p1 = m[4] - l10 * l10;
    if (!(p1 >= CHOLESKY_EPSILON)) return false;
    const double d1 = 1.0 / std::sqrt(p1);
    const double l21 = (m[5] - l20 * l10) * d1;

    const double p2 = (m[8] - l20 * l20) - l21 * l21;
    if (!(p2 >= CHOLESKY_EPSILON)) return false;
    const double d2 = 1.0 / std::sqrt(p2);

    m[0] = d0;
    m[3] = l10;
    m[6] = l20;
    m[4] = d1;
    m[7] = l21;
    m[8] = d2;

    // Forward substitution, then backward.
    const double u0 = rhs[0] * d0;
    const double u1 = (rhs[1] - l10 * u0) * d1;
    const double u2 = ((rhs[2] - l20 * u0) - l21 * u1) * d2;
    const double s2 = u2 * d2;
    const double s1 = (u1 - l21 * s2) * d1;
    const double s0 = ((u0 - l20 * s2) - l10 * s1) * d0;
    rhs[0] = s0;
    rhs[1] = s1;
    rhs[2] = s2;
    return true;
}

bool quantize_weights(const double solution[3], int16_t weights[3]) {
    bool all_zero = true;
    bool in_range = true;
    for (int k = 0; k < 3; ++k) {
        double s = solution[k];
        if (!(s < WEIGHT_LIMIT)) s = WEIGHT_LIMIT;
        if (!(s > -WEIGHT_LIMIT)) s = -WEIGHT_LIMIT;
        const double scaled = s * 1024.0 + 0.5;
        const int32_t q = static_cast<int32_t>(scaled);  // truncation toward zero
        weights[k] = static_cast<int16_t>(q);
        if (q >= WEIGHT_REJECT_MAGNITUDE || q <= -WEIGHT_REJECT_MAGNITUDE) in_range = false;
        if (q != 0) all_zero = false;
    }
    return in_range && !all_zero;
}

void tile_normal_sums_scalar(const PixelRows& pixels, const TileRect& tile, TileSums& out) {
    NormalSums green, red, blue;
    Columns k;
    const uint32_t x0 = tile.x0, y0 = tile.y0, w = tile.w, h = tile.h;
    const ptrdiff_t stride = pixels.stride;
    for (uint32_t y = y0 + 1; y < y0 + h; ++y) {
        const uint8_t* row = pixels.row(y);
        for (uint32_t from = x0 + 1; from < x0 + w; from += COLUMN_SAMPLES) {
            const uint32_t n = std::min(COLUMN_SAMPLES, x0 + w - from);
            const uint8_t* p = row + 3 * static_cast<size_t>(from);
            for (uint32_t i = 0; i < n; ++i, p += 3) {
                const uint8_t* up = p - stride;
                k.g_up_left[i] = up[-2];
                k.g_up[i] = up[1];
                k.g_left[i] = p[-2];
                k.g[i] = p[1];
                k.green_pair[i] = static_cast<int16_t>(p[-2] + up[1]);
                k.red_pair[i] = static_cast<int16_t>(p[-3] + up[0]);
                k.red[i] = p[0];
                k.blue_pair[i] = static_cast<int16_t>(p[-1] + up[2]);
                k.blue[i] = p[2];
            }
            accumulate_columns(k, n, green, red, blue);
        }
    }
    std::memcpy(out[RED], &red, sizeof red);
    std::memcpy(out[GREEN], &green, sizeof green);
    std::memcpy(out[BLUE], &blue, sizeof blue);
}

bool tile_is_uniform(const PixelRows& pixels, const TileRect& tile) {
    const uint32_t w = tile.w, h = tile.h;
    // Rows are compared with a run of the first pixel's colour, a chunk at a time; most tiles
    // differ within their first chunk.
    constexpr size_t CHUNK_PIXELS_COMPARED = 64;
    const uint8_t* first = pixels.at(tile.x0, tile.y0);
    uint8_t run[3 * CHUNK_PIXELS_COMPARED];
    for (size_t i = 0; i < CHUNK_PIXELS_COMPARED; ++i) std::memcpy(run + 3 * i, first, 3);
    const size_t row_bytes = 3 * static_cast<size_t>(w);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = first + static_cast<ptrdiff_t>(y) * pixels.stride;
        for (size_t at = 0; at < row_bytes; at += sizeof run)
            if (std::memcmp(row + at, run, std::min(sizeof run, row_bytes - at)) != 0) return false;
    }
    return true;
}

void uniform_tile_sums(const uint8_t colour[3], uint64_t samples, TileSums& out) {
    // Every sample has the regressors and target of the table in the header, built from one colour.
    const uint64_t g = colour[GREEN];
    for (int k = 0; k < NORMAL_SUMS; ++k) out[GREEN][k] = samples * g * g;
    for (const int c : {RED, BLUE}) {
        const uint64_t r0 = 2 * uint64_t{colour[c]}, r1 = g, r2 = 2 * g, t = colour[c];
        const uint64_t terms[NORMAL_SUMS] = {r0 * r0, r0 * r1, r0 * r2, r1 * r1, r1 * r2, r2 * r2, t * r0, t * r1, t * r2};
        for (int k = 0; k < NORMAL_SUMS; ++k) out[c][k] = samples * terms[k];
    }
}

void fit_tile(TileModel& model, const PixelRows& pixels, const TileRect& tile, const SimdKernels& kernels) {
    TileSums sums;
    const uint32_t w = tile.w, h = tile.h;
    model.uniform = w > 1 && h > 1 && tile_is_uniform(pixels, tile) ? 1 : 0;
    if (model.uniform) {
        // One colour throughout (blank margins of pages and screens): the same integers without
        // a pass over the samples.
        const uint8_t* first = pixels.at(tile.x0, tile.y0);
        uniform_tile_sums(first, static_cast<uint64_t>(w - 1) * (h - 1), sums);
    } else {
        kernels.normal_sums(pixels, tile, sums);
    }
    // Green first, as the separate fits run; each touches only its own channel.
    for (const int c : {GREEN, RED, BLUE}) {
        NormalSums channel;
        std::memcpy(&channel, sums[c], sizeof channel);
        solve_channel(model, c, channel);
    }
}

void fit_green(TileModel& model, const PixelRows& pixels, const TileRect& tile) {
    fit_channel<GREEN>(model, pixels, tile);
}
void fit_red(TileModel& model, const PixelRows& pixels, const TileRect& tile) {
    fit_channel<RED>(model, pixels, tile);
}
void fit_blue(TileModel& model, const PixelRows& pixels, const TileRect& tile) {
    fit_channel<BLUE>(model, pixels, tile);
}

}  // namespace tilepress::detail
