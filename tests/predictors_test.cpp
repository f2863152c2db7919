// Channel predictors: the residuals they give, and the decoder rebuilding every component.
#include <gtest/gtest.h>

#include <vector>

#include "predict/predictors.hpp"
#include "predict/residual_symbols.hpp"
#include "test_images.hpp"

using namespace tilepress::detail;

namespace {

// Sets channel c of pixel (x, y).
void set(Image& image, int32_t x, int32_t y, int c, uint8_t v) { image.pixels.data[3 * (y * image.width + x) + c] = v; }

// The residuals of channel c's plane after an encoder ran, decoded back from the plane bytes.
std::vector<int32_t> residuals_of(const TileWork& state, int c) {
    std::vector<int32_t> out;
    // Each channel has its own stretch of plane_stride bytes: one main byte for every pixel, then
    // the escape bytes in the order their markers appear.
    const uint8_t* plane = state.byte_planes.data + c * state.plane_stride;
    // This holds only once the whole tile is coded, because plane_pos then equals the tile's pixel
    // count.
    int32_t escape = state.plane_pos[c];  // the escape area starts after the n main-area bytes
    for (int32_t i = 0; i < state.plane_pos[c]; ++i) {
        uint32_t z = plane[i];
        // A marker carries the high part of the zigzag value and the next escape byte its low 8
        // bits. For the bytes 252 and 243 that is 1 x 256 + 243 = 499, which unzigzag turns into
        // -250. Even values stand for d = z / 2, odd ones for d = -(z + 1) / 2.
        if (z > LARGEST_LITERAL) z = ((z - ESCAPE_MARKER_BASE) << 8) + plane[escape++];
        out.push_back(unzigzag(z));
    }
    return out;
}

// The weights apply to the neighbours above-left, above and left, in that order, in units of
// 1/1024.
const int16_t kSomeWeights[3] = {-300, 700, 600};

TEST(Predictors, delta_coding_at_the_top_left_keeps_column_0_raw_on_every_row) {
    Image image = test_images::flat_image(2, 2, 0, 0, 0);
    set(image, 0, 0, 1, 10);
    set(image, 1, 0, 1, 12);
    set(image, 0, 1, 1, 11);
    set(image, 1, 1, 1, 15);
    TileWork state = test_images::work_for(4);
    delta_encode_region(state, test_images::rows_of(image), TileRect{0, 0, 2, 2}, 1, simd_kernels());
    // Row 0 gives 10 and 12 - 10 = 2. Row 1 starts again with the raw 11, not 11 - 10, and then
    // gives 15 - 11 = 4.
    EXPECT_EQ(residuals_of(state, 1), (std::vector<int32_t>{10, 2, 11, 4}));
}

TEST(Predictors, predictive_coding_codes_row_0_by_delta_and_column_0_against_above) {
    Image image = test_images::flat_image(2, 2, 0, 0, 0);
    set(image, 0, 0, 1, 10);
    set(image, 1, 0, 1, 12);
    set(image, 0, 1, 1, 11);
    set(image, 1, 1, 1, 15);
    TileWork state = test_images::work_for(4);
    // The weights matter only for pixel (1, 1). The first row is coded as 10 and 12 - 10, and
    // column 0 of the second row as 11 - 10 = 1, where delta coding keeps 11.
    encode_channel(state, test_images::rows_of(image), TileRect{0, 0, 2, 2}, 1, kSomeWeights, simd_kernels());
    // Pixel (1, 1): s = -300 x 10 + 700 x 12 + 600 x 11 = 12000, p = 11.
    EXPECT_EQ(residuals_of(state, 1), (std::vector<int32_t>{10, 2, 1, 15 - 11}));
}

TEST(Predictors, a_one_pixel_wide_tile_at_column_0_predicts_nothing) {
    Image image = test_images::smooth_image(1, 5, 30);
    TileWork state = test_images::work_for(5);
    encode_channel(state, test_images::rows_of(image), TileRect{0, 0, 1, 5}, 0, kSomeWeights, simd_kernels());
    std::vector<int32_t> expected = {image.pixels.data[0]};
    // With a width of 1, row y starts at byte 3 * y. Every pixel below the first is coded against
    // the one above, whatever the weights are.
    for (int y = 1; y < 5; ++y) expected.push_back(image.pixels.data[3 * y] - image.pixels.data[3 * (y - 1)]);
    EXPECT_EQ(residuals_of(state, 0), expected);
}

TEST(Predictors, prediction_examples) {
    struct Case {
        const char* name;
        int16_t weights[3];
        uint8_t above_left, above, left, actual;
        std::vector<uint8_t> plane;  // plane bytes of the predicted pixel (marker and escape byte)
    };
    // The sum is divided by 1024 and rounded down, and a negative sum predicts 0. There is no
    // upper limit at 255: the first case predicts 400, so d = 150 - 400 = -250. The last two cases
    // sit on either side of the first step: 1023 predicts 0 and leaves 5, coded as 10, while 1024
    // predicts 1 and leaves 4, coded as 8.
    const Case cases[] = {
        // s = 2048 x 200, p = 400, d = -250: zigzag 499.
        {"overshoot_escapes", {0, 2048, 0}, 0, 200, 0, 150, {252, 243}},
        {"negative_sum_predicts_0", {-1024, 0, 0}, 90, 0, 0, 77, {154}},
        {"sum_1023_predicts_0", {0, 0, 1023}, 0, 0, 1, 5, {10}},
        {"sum_1024_predicts_1", {0, 0, 1024}, 0, 0, 1, 5, {8}},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        Image image = test_images::flat_image(2, 2, 0, 0, 0);
        set(image, 0, 0, 1, e.above_left);
        set(image, 1, 0, 1, e.above);
        set(image, 0, 1, 1, e.left);
        set(image, 1, 1, 1, e.actual);
        // The tile is the single pixel (1, 1): all three neighbours lie outside it.
        TileWork state = test_images::work_for(1);
        encode_channel(state, test_images::rows_of(image), TileRect{1, 1, 1, 1}, 1, e.weights, simd_kernels());
        const uint8_t* plane = state.byte_planes.data + state.plane_stride;
        // escape_pos is the end of the escape area, so this compares the main byte and any escape
        // byte together, and also their number.
        EXPECT_EQ(std::vector<uint8_t>(plane, plane + state.escape_pos[1]), e.plane);

        // The decoder rebuilds the component from the same neighbours.
        TileWork decoder = test_images::work_for(1);
        Image rebuilt = test_images::flat_image(2, 2, 0, 0, 0);
        // The decoder predicts from pixels already in its output, so the three neighbours must be
        // there before it runs.
        std::memcpy(rebuilt.pixels.data, image.pixels.data, image.pixels.count);
        // Byte 3 * 3 + 1 is channel 1 of pixel (1, 1) in a picture 2 wide. It is cleared so that
        // the final check cannot pass on the copied value.
        rebuilt.pixels.data[3 * 3 + 1] = 0;
        std::memcpy(decoder.byte_planes.data + decoder.plane_stride, plane, e.plane.size());
        // The length counts main and escape bytes together. It has to be set before unpack_plane,
        // which in turn comes before decode_channel.
        decoder.plane_length[1] = static_cast<int32_t>(e.plane.size());
        ASSERT_TRUE(unpack_plane(decoder, 1, simd_kernels()));
        decode_channel(test_images::rows_out(rebuilt), decoder, TileRect{1, 1, 1, 1}, 1, e.weights);
        EXPECT_EQ(rebuilt.pixels.data[3 * 3 + 1], e.actual);
    }
}

TEST(Predictors, delta_coding_wraps_around_in_the_decoder) {
    Image image = test_images::flat_image(2, 1, 0, 0, 0);
    set(image, 0, 0, 2, 255);
    set(image, 1, 0, 2, 0);
    TileWork state = test_images::work_for(1);
    // The tile starts at column 1, so its pixel is coded against the left neighbour outside the
    // tile instead of being kept raw.
    delta_encode_region(state, test_images::rows_of(image), TileRect{1, 0, 1, 1}, 2, simd_kernels());
    // The difference 0 - 255 is kept in full, not reduced modulo 256 to 1.
    EXPECT_EQ(residuals_of(state, 2), (std::vector<int32_t>{-255}));
    const uint8_t* plane = state.byte_planes.data + 2 * state.plane_stride;
    // 509 = 1 x 256 + 253: the marker 252 carries the 1, and the escape byte carries 253.
    EXPECT_EQ(plane[0], 252);  // zigzag 509
    EXPECT_EQ(plane[1], 509 & 255);
}

// Encodes every channel of every tile of a grid with the given mode, decodes into a fresh buffer
// and compares. Tiles on the top row and left column exercise every special case of the coders.
void round_trip(const Image& image, uint32_t tw, uint32_t th, bool predictive) {
    // One state on each side serves all the tiles. It is sized for a full tile, with the product
    // taken in 64 bits, and reset_tile then gives it each tile's own pixel count.
    TileWork encoder = test_images::work_for(1, static_cast<uint64_t>(tw) * th);
    TileWork decoder = test_images::work_for(1, static_cast<uint64_t>(tw) * th);
    // The fill differs from most of the picture, so a component the decoder never writes shows up
    // in the final comparison.
    Image rebuilt = test_images::flat_image(image.width, image.height, 0x5A, 0x5A, 0x5A);
    const PixelRowsOut out = test_images::rows_out(rebuilt);
    const int16_t weights[3][3] = {{800, 900, -400}, {-200, 600, 700}, {1000, -100, 300}};

    // Tiles go row by row and from left to right on both sides. The decoder takes neighbours
    // outside a tile from the rebuilt picture, so the tiles above and to the left must be finished
    // first.
    for (uint32_t y = 0; y < static_cast<uint32_t>(image.height); y += th) {
        for (uint32_t x = 0; x < static_cast<uint32_t>(image.width); x += tw) {
            // Tiles on the right and bottom edges are cut to the picture. A 23 x 17 picture in 7 x
            // 5 tiles ends with a column 2 wide and a row 2 high.
            const uint32_t w = std::min(tw, image.width - x), h = std::min(th, image.height - y);
            reset_tile(encoder, w * h);
            reset_tile(decoder, w * h);
            for (const int c : {1, 0, 2}) {
                if (!predictive) delta_encode_region(encoder, test_images::rows_of(image), TileRect{x, y, w, h}, c, simd_kernels());
                else if (c == 1) encode_channel(encoder, test_images::rows_of(image), TileRect{x, y, w, h}, 1, weights[1], simd_kernels());
                else if (c == 0) encode_channel(encoder, test_images::rows_of(image), TileRect{x, y, w, h}, 0, weights[0], simd_kernels());
                else encode_channel(encoder, test_images::rows_of(image), TileRect{x, y, w, h}, 2, weights[2], simd_kernels());
                ASSERT_EQ(encoder.plane_pos[c], static_cast<int32_t>(w * h));
                // The positive weights of one channel sum to at most 1700, so a prediction is at
                // most 1700 x 255 / 1024 = 423 and a residual at least -423. Its zigzag value 845
                // = 3 x 256 + 77 still fits a marker and one escape byte.
                ASSERT_EQ(encoder.range_exceeded[c], 0);
                // Each side uses its own stride, since only the plane's bytes are handed over and
                // not the layout of the state.
                std::memcpy(decoder.byte_planes.data + c * decoder.plane_stride,
                            encoder.byte_planes.data + c * encoder.plane_stride, encoder.escape_pos[c]);
                decoder.plane_length[c] = encoder.escape_pos[c];
                ASSERT_TRUE(unpack_plane(decoder, c, simd_kernels()));
            }
            // All three planes are unpacked before any channel is decoded, and the channels are
            // decoded in the order they were coded.
            for (const int c : {1, 0, 2}) {
                if (!predictive) delta_decode_region(out, decoder, TileRect{x, y, w, h}, c);
                else if (c == 1) decode_channel(out, decoder, TileRect{x, y, w, h}, 1, weights[1]);
                else if (c == 0) decode_channel(out, decoder, TileRect{x, y, w, h}, 0, weights[0]);
                else decode_channel(out, decoder, TileRect{x, y, w, h}, 2, weights[2]);
                // The decoder must have consumed exactly one residual for each pixel of the tile.
                ASSERT_EQ(decoder.plane_pos[c], static_cast<int32_t>(w * h));
            }
        }
    }
    EXPECT_EQ(test_images::pixel_bytes(rebuilt), test_images::pixel_bytes(image));
}

TEST(Predictors, encoders_and_decoders_restore_every_component) {
    struct Case {
        const char* name;
        int32_t w, h;
        uint32_t tw, th;
    };
    // Besides whole and cut tiles, these cover a picture without a second column, one without a
    // second row, and 1 x 1 tiles, where every neighbour lies outside the tile.
    const Case cases[] = {{"one_tile", 13, 9, 16, 16}, {"grid", 23, 17, 7, 5}, {"one_pixel_wide", 1, 12, 1, 5},
                          {"one_pixel_high", 12, 1, 5, 1}, {"single_pixel_tiles", 3, 3, 1, 1}};
    for (const Case& e : cases) {
        for (const bool predictive : {false, true}) {
            SCOPED_TRACE(testing::Message() << e.name << (predictive ? " predictive" : " delta"));
            round_trip(test_images::smooth_image(e.w, e.h, 40), e.tw, e.th, predictive);
            round_trip(test_images::noise_image(e.w, e.h), e.tw, e.th, false);
        }
    }
}

}  // namespace

TEST(DeltaCoding, uniform_region_gives_the_planes_of_the_general_loop) {
    // A region of one colour inside a noise picture, so that its neighbours differ: on the top
    // row and left column (raw and above-coded column 0), inside, one pixel wide or high.
    struct Region {
        uint32_t x0, y0, w, h;
    };
    // Every region must lie inside the 32 x 8 picture made below, because set does not check its
    // coordinates.
    const Region regions[] = {{0, 0, 10, 6}, {0, 3, 7, 5}, {4, 0, 9, 3}, {5, 2, 20, 6},
                              {0, 0, 1, 8},  {3, 1, 1, 1}, {2, 7, 30, 1}, {31, 0, 1, 8}};
    for (const Region& r : regions) {
        // With 40 added for each channel, the three channels always differ, so reading the wrong
        // one is noticed. The sum wraps in 8 bits: 255 gives 255, 39 and 79.
        for (const uint8_t value : {uint8_t{0}, uint8_t{130}, uint8_t{255}}) {
            for (int c = 0; c < 3; ++c) {
                SCOPED_TRACE(testing::Message() << r.x0 << "," << r.y0 << " " << r.w << "x" << r.h << ", value "
                                                << int{value} << ", channel " << c);
                Image image = test_images::noise_image(32, 8);
                for (uint32_t y = r.y0; y < r.y0 + r.h; ++y)
                    for (uint32_t x = r.x0; x < r.x0 + r.w; ++x)
                        for (int k = 0; k < 3; ++k) set(image, x, y, k, static_cast<uint8_t>(value + 40 * k));
                const uint32_t n = r.w * r.h;
                // Two separate states, so that both encoders start from an empty plane.
                TileWork general = test_images::work_for(n);
                TileWork uniform = test_images::work_for(n);
                delta_encode_region(general, test_images::rows_of(image), TileRect{r.x0, r.y0, r.w, r.h}, c, simd_kernels());
                // Inside the region only the first column can differ from its left neighbour, so
                // the rest of each row is zeros. That column may still need escapes: for the
                // region 1 wide and 8 high at (0, 0) and the value 255, channel 0 keeps 255 on
                // each row, zigzag 510, which makes eight markers 252 followed by eight escape
                // bytes 254.
                delta_encode_uniform_region(uniform, test_images::rows_of(image), TileRect{r.x0, r.y0, r.w, r.h}, c);
                EXPECT_EQ(uniform.plane_pos[c], general.plane_pos[c]);
                ASSERT_EQ(uniform.escape_pos[c], general.escape_pos[c]);
                const uint8_t* a = general.byte_planes.data + c * general.plane_stride;
                const uint8_t* b = uniform.byte_planes.data + c * uniform.plane_stride;
                // The comparison runs up to escape_pos, so the escape bytes and their order must
                // match as well as the main area.
                EXPECT_EQ(std::vector<uint8_t>(b, b + uniform.escape_pos[c]), std::vector<uint8_t>(a, a + general.escape_pos[c]));
            }
        }
    }
}
