// Residual pass: the vector path gives the scalar path's planes, the path choice, the range fallback.
#include <gtest/gtest.h>

#include <vector>

#include "predict/residual_pass.hpp"
#include "predict/simd_dispatch.hpp"
#include "test_images.hpp"

using namespace tilepress::detail;

namespace {

// One row per channel, one weight per column, in units of 1/1024, so 500 counts a component about
// half. The vector path test asserts that even noise of 255 keeps residuals in range with these
// weights; much larger ones could trip that assertion before any planes are compared.
const int16_t kWeights[3][3] = {{500, 300, -200}, {-300, 700, 600}, {450, 250, -150}};

// A picture with a smooth background and +-noise, and a state whose cursors are reset for the tile
// at (x0, y0) of w x h, with all three predictors on.
struct Tile {
    Image image;
    TileWork state;
};

// Builds the picture and the tile state together. The picture is 3 columns wider and 2 rows taller
// than the tile's far corner, so the tile never touches its right or bottom edge. The tests call
// this twice with the same arguments and rely on getting equal pictures, since each pass needs a
// state of its own to write into.
Tile make_tile(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int32_t noise, uint64_t seed = 5) {
    Tile t;
    t.image = test_images::smooth_image(static_cast<int32_t>(x0 + w + 3), static_cast<int32_t>(y0 + h + 2), noise, seed);
    t.state = test_images::work_for(w * h);
    for (int c = 0; c < 3; ++c) {
        t.state.model.predictor_on[c] = 1;
        for (int k = 0; k < 3; ++k) t.state.model.weights[c][k] = kWeights[c][k];
    }
    return t;
}

// Copies the first bytes of channel c, whose plane starts c * plane_stride bytes into the shared
// buffer. The caller supplies the end: escape_pos after the scalar path, plane_length after the
// vector path.
std::vector<uint8_t> plane(const TileWork& state, int c, int32_t length) {
    const uint8_t* p = state.byte_planes.data + c * state.plane_stride;
    return std::vector<uint8_t>(p, p + length);
}

struct TileCase {
    const char* name;
    uint32_t w, h;
    int32_t noise;  // 255: escapes nearly everywhere, in the vector part and in the tail
};

// Widths 1 to 3 are shorter than the four pixels of a vector step, 4, 8 and 16 divide evenly by
// four, and 5, 9 and 13 leave a single pixel over. The remaining cases vary the share of escapes
// and the tile's proportions.
const TileCase kTileCases[] = {
    {"width_1", 1, 4, 8},          {"width_2", 2, 3, 255},        {"width_3", 3, 5, 255},
    {"width_4", 4, 4, 255},        {"width_5", 5, 3, 255},        {"width_6", 6, 2, 40},
    {"width_7", 7, 6, 255},        {"width_8", 8, 1, 255},        {"width_9", 9, 4, 255},
    {"no_escapes", 17, 9, 0},      {"few_escapes", 21, 11, 60},   {"no_tail", 16, 3, 255},
    {"tail_escapes", 13, 5, 255},  {"wide", 131, 7, 120},         {"tall", 6, 90, 255},
    {"full_tile", 150, 100, 30},
};

class VectorPath : public ::testing::TestWithParam<TileCase> {};

TEST_P(VectorPath, writes_the_same_planes_as_the_scalar_path) {
    const TileCase& t = GetParam();
    Tile scalar = make_tile(4, 3, t.w, t.h, t.noise);
    Tile vector = make_tile(4, 3, t.w, t.h, t.noise);
    residual_pass_scalar(scalar.state, test_images::rows_of(scalar.image), TileRect{4, 3, t.w, t.h}, simd_kernels());
    residual_pass_vector(vector.state, test_images::rows_of(vector.image), TileRect{4, 3, t.w, t.h}, simd_kernels());
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(testing::Message() << "channel " << c);
        // An out-of-range channel has no meaningful plane, so the test stops here instead of
        // comparing its bytes.
        ASSERT_EQ(scalar.state.range_exceeded[c], 0);
        EXPECT_EQ(vector.state.range_exceeded[c], 0);
        // The main area holds one byte per pixel whether or not the pixel escapes; escape bytes
        // are appended after it through escape_pos.
        EXPECT_EQ(scalar.state.plane_pos[c], static_cast<int32_t>(t.w * t.h));
        // The lengths must match before the copies below, because each side is read up to its own
        // end.
        ASSERT_EQ(vector.state.plane_length[c], scalar.state.escape_pos[c]);
        EXPECT_EQ(plane(vector.state, c, vector.state.plane_length[c]), plane(scalar.state, c, scalar.state.escape_pos[c]));
    }
    // escape_pos starts at w * h, so a larger value proves that green has at least one escape
    // byte. Without this check a tamer test picture could leave the escape handling untested.
    if (t.noise == 255) {
        EXPECT_GT(scalar.state.escape_pos[1], static_cast<int32_t>(t.w * t.h)) << "the case has escapes";
    }
}

INSTANTIATE_TEST_SUITE_P(Tiles, VectorPath, ::testing::ValuesIn(kTileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VectorPath, keeps_escape_bytes_in_raster_order_across_vector_part_and_tail) {
    // Row 0 of a 5-pixel-wide tile: pixel 1 (vector part) and pixel 4 (tail) escape in green, in
    // row 1 only pixel 0. The escape bytes must follow the pixels' order.
    Tile t = make_tile(4, 3, 5, 2, 0);
    // The picture is 4 + 5 + 3 = 12 pixels wide, which makes 36 bytes per row. Green is byte 1 of
    // a pixel, so the first edit below lands on byte 3 * 36 + 3 * 5 + 1 = 124.
    const int32_t stride = 3 * t.image.width;
    uint8_t* px = t.image.pixels.data;
    px[3 * stride + 3 * 5 + 1] = 255;   // (5, 3)
    px[3 * stride + 3 * 8 + 1] = 0;     // (8, 3)
    px[4 * stride + 3 * 4 + 1] = 250;   // (4, 4)
    Tile scalar = make_tile(4, 3, 5, 2, 0);
    // The scalar side must encode the edited pixels too. Both pictures come from the same
    // make_tile arguments, so the byte counts agree.
    std::memcpy(scalar.image.pixels.data, px, t.image.pixels.count);
    residual_pass_vector(t.state, test_images::rows_of(t.image), TileRect{4, 3, 5, 2}, simd_kernels());
    residual_pass_scalar(scalar.state, test_images::rows_of(scalar.image), TileRect{4, 3, 5, 2}, simd_kernels());
    // Ten main-area bytes for 5 x 2 pixels, then one escape byte for each edited pixel. The
    // neighbours predicted from the edited pixels must therefore stay within the literal range.
    ASSERT_EQ(t.state.plane_length[1], 10 + 3);
    EXPECT_EQ(plane(t.state, 1, 13), plane(scalar.state, 1, scalar.state.escape_pos[1]));
}

TEST(ResidualPass, chooses_the_vector_path_only_for_interior_tiles_with_three_predictors) {
    struct Case {
        const char* name;
        uint32_t x0, y0;
        int delta_channel;  // -1: none
        uint8_t vector_path;
    };
    // A tile at x0 = 0 or y0 = 0 has no neighbours on that side and must take the scalar path, as
    // must a tile with a predictor switched off.
    const Case cases[] = {
        {"interior", 3, 2, -1, 1},      {"left column", 0, 2, -1, 0}, {"top row", 3, 0, -1, 0},
        {"interior, red delta", 3, 2, 0, 0}, {"interior, blue delta", 3, 2, 2, 0},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        Tile t = make_tile(e.x0, e.y0, 9, 4, 255);
        Tile reference = make_tile(e.x0, e.y0, 9, 4, 255);
        // Both states get the same model, with the weights zeroed along with the switch; otherwise
        // the reference would code the channel differently from the tile under test.
        if (e.delta_channel >= 0) {
            for (Tile* tile : {&t, &reference}) {
                tile->state.model.predictor_on[e.delta_channel] = 0;
                for (int k = 0; k < 3; ++k) tile->state.model.weights[e.delta_channel][k] = 0;
            }
        }
        residual_pass(t.state, test_images::rows_of(t.image), TileRect{e.x0, e.y0, 9, 4}, simd_kernels());
        EXPECT_EQ(t.state.vector_path, e.vector_path);
        residual_pass_scalar(reference.state, test_images::rows_of(reference.image), TileRect{e.x0, e.y0, 9, 4}, simd_kernels());
        for (int c = 0; c < 3; ++c) {
            // The two paths record the end of a plane in different fields, so the one to read
            // depends on the path taken.
            const int32_t length = e.vector_path ? t.state.plane_length[c] : t.state.escape_pos[c];
            ASSERT_EQ(length, reference.state.escape_pos[c]) << "channel " << c;
            EXPECT_EQ(plane(t.state, c, length), plane(reference.state, c, length)) << "channel " << c;
        }
    }
}

// Checks that the pass repairs the model as well as the planes: the failing channel loses its
// predictor and weights, and its output equals that of a tile set to delta coding from the start.
TEST(ResidualPass, a_prediction_too_far_above_falls_back_to_delta_coding) {
    // Green weights (0, 4095, 0) predict about four times the component above: over a white picture
    // with one black pixel that gives 0 - 1019, below the smallest residual of -640.
    for (const uint32_t origin : {0u, 3u}) {
        SCOPED_TRACE(testing::Message() << "tile at " << origin);
        Image image = test_images::flat_image(12, 10, 255, 255, 255);
        image.pixels.data[3 * (5 * 12 + 6) + 1] = 0;
        TileWork state = test_images::work_for(6 * 5);
        TileWork reference = test_images::work_for(6 * 5);
        for (TileWork* s : {&state, &reference}) {
            for (int c = 0; c < 3; ++c) {
                s->model.predictor_on[c] = 1;
                for (int k = 0; k < 3; ++k) s->model.weights[c][k] = kWeights[c][k];
            }
            s->model.weights[1][0] = 0;
            s->model.weights[1][1] = 4095;
            s->model.weights[1][2] = 0;
        }
        residual_pass(state, test_images::rows_of(image), TileRect{origin, origin, 6, 5}, simd_kernels());
        EXPECT_EQ(state.model.predictor_on[1], 0);
        EXPECT_EQ(state.model.weights[1][0], 0);
        EXPECT_EQ(state.model.weights[1][1], 0);
        EXPECT_EQ(state.model.weights[1][2], 0);
        EXPECT_EQ(state.model.predictor_on[0], 1) << "the other channels keep their predictors";
        EXPECT_EQ(state.model.weights[0][0], kWeights[0][0]);
        // Even the interior tile, whose model had all three predictors on, must report the scalar
        // path after the fallback. The comparison below therefore takes its lengths from
        // escape_pos.
        EXPECT_EQ(state.vector_path, 0);

        // The reference starts with the model that the fallback should leave behind, so the scalar
        // path produces the expected planes directly.
        reference.model.predictor_on[1] = 0;
        for (int k = 0; k < 3; ++k) reference.model.weights[1][k] = 0;
        residual_pass_scalar(reference, test_images::rows_of(image), TileRect{origin, origin, 6, 5}, simd_kernels());
        for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(state.escape_pos[c], reference.escape_pos[c]) << "channel " << c;
            EXPECT_EQ(plane(state, c, state.escape_pos[c]), plane(reference, c, reference.escape_pos[c]));
            // The flag must be clear again after the fallback, since the delta-coded plane now in
            // place is in range.
            EXPECT_EQ(state.range_exceeded[c], 0);
        }
    }
}

}  // namespace
