// Least-squares weight fit: the solve, the quantization and acceptance, and fits on real tiles.
#include <gtest/gtest.h>

#include <cmath>

#include "predict/simd_dispatch.hpp"
#include "predict/weight_fit.hpp"
#include "test_images.hpp"

using namespace tilepress::detail;

namespace {

TEST(CholeskySolve, solves_and_leaves_the_factor_in_the_matrix) {
    double m[9] = {4, 2, 0, 2, 10, 3, 0, 3, 5};
    // Solution (1, 2, 3): rhs = M x (1, 2, 3).
    double rhs[3] = {4 + 4, 2 + 20 + 9, 6 + 15};
    // The solve works in place: rhs goes in as the right side (8, 31, 21) and comes back as the
    // solution. With the factor named below, the forward pass gives 8/2 = 4, (31 - 4)/3 = 9 and
    // (21 - 9)/2 = 6, and the backward pass 6/2 = 3, (9 - 3)/3 = 2 and (4 - 2)/2 = 1.
    ASSERT_TRUE(cholesky_solve3(m, rhs));
    EXPECT_NEAR(rhs[0], 1.0, 1e-12);
    EXPECT_NEAR(rhs[1], 2.0, 1e-12);
    EXPECT_NEAR(rhs[2], 3.0, 1e-12);
    // Factor: l00 = 2, l10 = 1, l20 = 0, l11 = 3, l21 = 1, l22 = 2; reciprocals on the diagonal.
    EXPECT_DOUBLE_EQ(m[0], 0.5);
    // The factor sits in the lower triangle, row by row; m[1], m[2] and m[5] above the diagonal
    // are not checked, so a caller cannot count on them. Here l11 = sqrt(10 - 1) = 3, l21 = 3/3 =
    // 1 and l22 = sqrt(5 - 1) = 2.
    EXPECT_DOUBLE_EQ(m[3], 1.0);
    EXPECT_DOUBLE_EQ(m[6], 0.0);
    EXPECT_DOUBLE_EQ(m[4], 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(m[7], 1.0);
    EXPECT_DOUBLE_EQ(m[8], 0.5);
}

TEST(CholeskySolve, fails_on_small_or_missing_pivots_without_touching_rhs) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        double m[9];
    };
    // A pivot is what remains of a diagonal entry after the earlier columns are subtracted, so
    // ones on the diagonal do not save a matrix: the collinear case leaves 1 - 1 = 0 for the
    // second pivot, and the next case 1 - 1 - 0 = 0 for the third. NaN compares false with
    // everything, so the pivot check has to be phrased so that a false comparison means failure.
    const Case cases[] = {
        {"zero matrix", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"first pivot below 2^-23", {1e-7, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"collinear first two rows", {1, 1, 0, 1, 1, 0, 0, 0, 1}},
        {"third pivot zero", {1, 0, 1, 0, 1, 0, 1, 0, 1}},
        {"NaN pivot", {nan, 0, 0, 0, 1, 0, 0, 0, 1}},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        // The solve overwrites its matrix, so each const case is copied first.
        double m[9];
        std::copy(e.m, e.m + 9, m);
        double rhs[3] = {7, 8, 9};
        EXPECT_FALSE(cholesky_solve3(m, rhs));
        EXPECT_EQ(rhs[0], 7);
        EXPECT_EQ(rhs[1], 8);
        EXPECT_EQ(rhs[2], 9);
    }
    // The limit is inclusive. The right side is zero, as only the returned verdict matters here.
    double m[9] = {CHOLESKY_EPSILON, 0, 0, 0, 1, 0, 0, 0, 1};
    double rhs[3] = {0, 0, 0};
    EXPECT_TRUE(cholesky_solve3(m, rhs)) << "a pivot of exactly 2^-23 passes";
}

TEST(QuantizeWeights, limits_rounds_and_accepts) {
    const double nan = std::nan("");
    struct Case {
        double s[3];
        int16_t q[3];
        bool accepted;
    };
    // Each weight is limited to -5..5, multiplied by 1024, raised by 0.5 and truncated toward
    // zero. Positive values round to nearest, but negative ones lean upward: -2.7 becomes -2.2 and
    // then -2. The triple is accepted when each result lies strictly between -4096 and 4096 and at
    // least one is not zero.
    const Case cases[] = {
        {{1.0, 0.5, -0.25}, {1024, 512, -255}, true},  // -256 + 0.5 truncates toward zero
        {{2.7 / 1024, -2.7 / 1024, -1.2 / 1024}, {3, -2, 0}, true},
        {{4095.5 / 1024, 0, 0.1}, {4096, 0, 102}, false},  // one weight of 4096 rejects the triple
        {{3.9995, 0, 0}, {4095, 0, 0}, true},
        {{-4096.5 / 1024, 0, 0}, {-4096, 0, 0}, false},
        {{-4095.4 / 1024, 0, 0}, {-4094, 0, 0}, true},
        {{7.5, 0, 0}, {5120, 0, 0}, false},   // limited to 5 first
        {{-9.0, 1, 0}, {-5119, 1024, 0}, false},
        {{nan, 0, 0}, {5120, 0, 0}, false},    // NaN is limited to 5
        {{-1.49 / 1024, 0.49 / 1024, 0}, {0, 0, 0}, false},  // all zero: like a failed solve
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(testing::Message() << e.s[0] << ", " << e.s[1] << ", " << e.s[2]);
        // The weights are compared for rejected triples too: a refusal still writes the quantized
        // values to q, so a caller must look at the result before using them.
        int16_t q[3] = {};
        EXPECT_EQ(quantize_weights(e.s, q), e.accepted);
        EXPECT_EQ(q[0], e.q[0]);
        EXPECT_EQ(q[1], e.q[1]);
        EXPECT_EQ(q[2], e.q[2]);
    }
}

// Runs the three fits over the whole image as one tile.
TileModel fitted(const Image& image) {
    TileModel state;
    for (int c = 0; c < 3; ++c) {
        state.predictor_on[c] = 7;  // the fits must overwrite these
        for (int k = 0; k < 3; ++k) state.weights[c][k] = 99;
    }
    // Each fit writes only its own channel's predictor_on entry and row of weights (0 red, 1
    // green, 2 blue), so the order of these calls does not matter.
    fit_green(state, test_images::rows_of(image), test_images::whole(image));
    fit_red(state, test_images::rows_of(image), test_images::whole(image));
    fit_blue(state, test_images::rows_of(image), test_images::whole(image));
    return state;
}

TEST(WeightFit, degenerate_tiles_fall_back_to_delta_coding) {
    struct Case {
        const char* name;
        Image image;
    };
    // The flat pictures have samples but no independent neighbours to solve for. The noise
    // pictures have no samples at all, since a tile's first row and column are skipped: 1 x 40
    // leaves 0 x 39.
    Case cases[] = {
        {"black", test_images::flat_image(20, 10, 0, 0, 0)},
        {"uniform colour", test_images::flat_image(33, 17, 200, 13, 77)},
        {"one pixel wide", test_images::noise_image(1, 40)},
        {"one pixel high", test_images::noise_image(40, 1)},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        const TileModel state = fitted(e.image);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(state.predictor_on[c], 0) << "channel " << c;
            for (int k = 0; k < 3; ++k) EXPECT_EQ(state.weights[c][k], 0);
        }
    }
}

TEST(WeightFit, finds_the_exact_gradient_predictor) {
    // G(x, y) = a(x) + b(y) satisfies G = G(x, y-1) + G(x-1, y) - G(x-1, y-1) exactly, so the green
    // fit solves to (-1, 1, 1): -1024 + 0.5 truncates to -1023.
    Image image = test_images::blank_image(40, 30);
    test_images::Random random(11);
    // Random steps keep the three neighbours linearly independent, so the solution is unique;
    // constant a and b would give a flat channel and a failed solve. Two values below 128 add up
    // to at most 254, which fits a byte.
    int32_t a[40], b[30];
    for (int32_t& v : a) v = static_cast<int32_t>(random.below(128));
    for (int32_t& v : b) v = static_cast<int32_t>(random.below(128));
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            for (int c = 0; c < 3; ++c)
                image.pixels.data[3 * (y * 40 + x) + c] = static_cast<uint8_t>(c == 1 ? a[x] + b[y] : random.below(256));
    const TileModel state = fitted(image);
    EXPECT_EQ(state.predictor_on[1], 1);
    EXPECT_EQ(state.weights[1][0], -1023);
    EXPECT_EQ(state.weights[1][1], 1024);
    EXPECT_EQ(state.weights[1][2], 1024);
}

TEST(WeightFit, each_fit_touches_only_its_own_channel) {
    const Image image = test_images::smooth_image(60, 40, 6);
    const TileModel all = fitted(image);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(all.predictor_on[c], 1) << "a smooth picture is predicted";

    TileModel state;
    // Blue goes first here and green last, the reverse of fitted(). Equal results at the end show
    // that no fit depends on what another has stored in the model.
    fit_blue(state, test_images::rows_of(image), TileRect{0, 0, 60, 40});
    EXPECT_EQ(state.predictor_on[0], 0);
    EXPECT_EQ(state.weights[1][0], 0);
    fit_red(state, test_images::rows_of(image), TileRect{0, 0, 60, 40});
    fit_green(state, test_images::rows_of(image), TileRect{0, 0, 60, 40});
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(state.predictor_on[c], all.predictor_on[c]);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(state.weights[c][k], all.weights[c][k]) << c << ", " << k;
    }
}

TEST(WeightFit, samples_only_the_tile_without_its_first_row_and_column) {
    // A tile of 10 x 10 at (5, 5) of a noise picture whose inner 9 x 9 samples are a gradient: the fit
    // sees only the gradient, so it finds the same weights as on a picture that is all gradient.
    Image image = test_images::noise_image(20, 20);
    Image clean = test_images::blank_image(20, 20);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            for (int c = 0; c < 3; ++c) {
                // Inside the tile the sum stays at or below 98 + 49 + 22 = 169, so the modulo
                // never wraps there and the value remains a function of x plus a function of y.
                const uint8_t v = static_cast<uint8_t>((x * 7 + (y * y) % 50 + c * 11) % 200);
                clean.pixels.data[3 * (y * 20 + x) + c] = v;
                // The tile's first row and column are copied as well: they are not samples, but
                // the samples at x = 6 or y = 6 read them as neighbours. Noise starts right
                // outside, at 4 and 15.
                if (x >= 5 && y >= 5 && x < 15 && y < 15) image.pixels.data[3 * (y * 20 + x) + c] = v;
            }
    TileModel noisy, reference;
    fit_green(noisy, test_images::rows_of(image), TileRect{5, 5, 10, 10});
    fit_green(reference, test_images::rows_of(clean), TileRect{5, 5, 10, 10});
    fit_red(noisy, test_images::rows_of(image), TileRect{5, 5, 10, 10});
    fit_red(reference, test_images::rows_of(clean), TileRect{5, 5, 10, 10});
    // Without this check, two green fits that both fell back to zero weights would also compare
    // equal.
    EXPECT_EQ(noisy.predictor_on[1], 1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(noisy.weights[1][k], reference.weights[1][k]);
        EXPECT_EQ(noisy.weights[0][k], reference.weights[0][k]);
    }
}

}  // namespace

TEST(WeightFit, one_pass_fit_of_uniform_and_nearly_uniform_tiles_matches_the_separate_fits) {
    // The one-pass fit takes a uniform tile's sums from its colour; the separate fits accumulate
    // them. Tiles of one colour, and the same with one pixel changed (first, inside, last), which
    // the one-pass fit must accumulate.
    struct Colour {
        uint8_t r, g, b;
    };
    const Colour colours[] = {{0, 0, 0}, {255, 255, 255}, {10, 200, 30}, {255, 0, 255}, {1, 1, 1}, {128, 64, 32}};
    struct Size {
        int32_t w, h;
    };
    const Size sizes[] = {{1, 1}, {2, 2}, {3, 200}, {65, 2}, {128, 80}, {134, 82}, {381, 237}};
    for (const Colour& colour : colours) {
        for (const Size& size : sizes) {
            for (int changed = -1; changed < 3; ++changed) {  // -1: none; 0: first pixel; 1: inside; 2: last
                SCOPED_TRACE(testing::Message() << int{colour.r} << "," << int{colour.g} << "," << int{colour.b} << " "
                                                << size.w << "x" << size.h << ", changed " << changed);
                Image image = test_images::flat_image(size.w, size.h, colour.r, colour.g, colour.b);
                const size_t pixels = static_cast<size_t>(size.w) * size.h;
                // The inside position is the middle of the middle row when the height is even: 128
                // x 80 gives 5120 + 64, row 40, column 64. In a 2 x 2 tile it is 2 + 1 = 3, the
                // last pixel.
                const size_t at = changed == 0 ? 0 : changed == 1 ? pixels / 2 + size.w / 2 : pixels - 1;
                // The value of changed also picks the channel, so red, green and blue are each
                // disturbed once. XOR with a nonzero constant alters any byte, whatever the
                // colour.
                if (changed >= 0) image.pixels.data[3 * at + static_cast<size_t>(changed)] ^= 0x5A;
                const bool uniform = changed < 0 || pixels == 1;
                TileModel together;
                EXPECT_EQ(tile_is_uniform(test_images::rows_of(image), TileRect{0, 0, static_cast<uint32_t>(size.w), static_cast<uint32_t>(size.h)}), uniform);
                fit_tile(together, test_images::rows_of(image), TileRect{0, 0, static_cast<uint32_t>(size.w), static_cast<uint32_t>(size.h)}, simd_kernels());
                // The flag needs at least one sample as well as a single colour: a 1 x 1 tile is
                // uniform, yet its flag stays 0.
                EXPECT_EQ(together.uniform, uniform && size.w > 1 && size.h > 1 ? 1 : 0);
                const TileModel separate = fitted(image);
                for (int c = 0; c < 3; ++c) {
                    EXPECT_EQ(together.predictor_on[c], separate.predictor_on[c]) << "channel " << c;
                    for (int k = 0; k < 3; ++k) EXPECT_EQ(together.weights[c][k], separate.weights[c][k]);
                }
            }
        }
    }
}

TEST(WeightFit, uniform_sums_are_the_accumulated_sums) {
    const uint8_t colours[][3] = {{0, 0, 0}, {255, 255, 255}, {10, 200, 30}, {7, 0, 250}};
    for (const auto& colour : colours) {
        const Image image = test_images::flat_image(29, 13, colour[0], colour[1], colour[2]);
        TileSums accumulated, uniform;
        tile_normal_sums_scalar(test_images::rows_of(image), TileRect{0, 0, 29, 13}, accumulated);
        // The count is that of the samples, (29 - 1) x (13 - 1) = 336, not of the 377 pixels. In a
        // uniform tile each sample adds the same amount, so the colour and the count determine the
        // sums.
        uniform_tile_sums(colour, 28 * 12, uniform);
        // The sums are compared exactly, without a tolerance, so that taking them from the colour
        // cannot shift a fitted weight.
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < NORMAL_SUMS; ++k) EXPECT_EQ(uniform[c][k], accumulated[c][k]) << c << " " << k;
    }
}
