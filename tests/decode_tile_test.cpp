// The tile decoder that rebuilds all three channels pixel by pixel (plain row loops, the four-row
// SSE4.1 and eight-row AVX2 wavefronts where the CPU has them) against the per-channel decoders (green, then
// red, then blue), for every mix of predictive and delta channels.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "predict/predictors.hpp"
#include "test_images.hpp"

using namespace tilepress::detail;

namespace {

// The picture is wide enough for rows longer than the wavefronts' chunks of 64 steps, and high
// enough for groups of eight rows followed by a group of four.
constexpr int32_t WIDTH = 160;
constexpr int32_t HEIGHT = 20;

// A decoder state over a WIDTH x HEIGHT picture of random pixels (the neighbours of the tile),
// with random residuals in the three 16-bit planes, including ones that wrap around.
CodecState decoder_state(uint32_t n, uint64_t seed) {
    static const Image image = test_images::flat_image(WIDTH, HEIGHT, 0, 0, 0);
    CodecState state = test_images::state_for(image, n);
    test_images::Random random(seed);
    if (!state.out_pixels.allocate(3 * (WIDTH * HEIGHT + IMAGE_SPARE_PIXELS))) std::abort();
    for (size_t i = 0; i < state.out_pixels.count; ++i) state.out_pixels.data[i] = static_cast<uint8_t>(random.next());
    for (int32_t i = 0; i < 3 * state.plane_stride; ++i)
        state.word_planes.data[i] = static_cast<uint16_t>(static_cast<int16_t>(random.below(1280)) - 640);
    return state;
}

TEST(DecodeTile, rebuilds_what_the_per_channel_decoders_rebuild) {
    const int16_t weights[3][3] = {{700, -300, 900}, {-400, 1100, 350}, {4095, -4095, 2000}};
    struct Region {
        uint32_t x0, y0, w, h;
    };
    // Whole groups of four rows and leftover rows, rows of exactly four pixels after column 0,
    // tiles too narrow or too low for the wavefront, and rows of one chunk of steps, one chunk and
    // one step, and several chunks, ending inside the picture or at its right edge.
    const Region regions[] = {{0, 0, 24, 9},  {0, 0, 1, 9},  {0, 0, 7, 1},    {0, 3, 5, 6},   {6, 0, 9, 4},
                              {6, 3, 17, 6},  {1, 1, 1, 1},  {23, 8, 1, 1},   {2, 5, 4, 4},   {1, 1, 23, 8},
                              {3, 1, 4, 5},   {0, 1, 4, 8},  {20, 2, 3, 7},   {1, 1, 67, 4},  {1, 1, 68, 8},
                              {0, 1, 160, 8}, {5, 2, 155, 7}, {0, 0, 160, 9}, {29, 4, 131, 5}, {1, 1, 9, 16},
                              {2, 3, 8, 17},  {0, 1, 160, 19}, {7, 2, 153, 13}, {1, 1, 10, 8}, {1, 4, 9, 12}};
    // The plain loops, the four-row wavefront alone, and the widest the CPU has (eight rows).
    const SimdLevel levels[] = {SimdLevel::plain, simd_sse41_available() ? SimdLevel::sse41 : SimdLevel::plain,
                                simd_best_level()};
    for (int modes = 0; modes < 8; ++modes) {  // bit c set: channel c predictive
        for (const Region& r : regions) {
            for (const SimdLevel level : levels) {
                SCOPED_TRACE(testing::Message() << "modes " << modes << ", tile " << r.x0 << "," << r.y0 << " " << r.w
                                                << "x" << r.h << ", level " << static_cast<int>(level));
                const uint32_t n = r.w * r.h;
                CodecState separate = decoder_state(n, 7 + modes);
                CodecState together = decoder_state(n, 7 + modes);
                for (CodecState* s : {&separate, &together})
                    for (int c = 0; c < 3; ++c)
                        for (int k = 0; k < 3; ++k) s->weights[c][k] = (modes >> c & 1) ? weights[c][k] : 0;

                const auto channel = [&](int c) {
                    const int16_t* w = separate.weights[c];
                    if (!(modes >> c & 1)) {
                        delta_decode_region(separate, r.x0, r.y0, r.w, r.h, c);
                    } else if (c == 1) {
                        decode_green(separate, r.x0, r.y0, r.w, r.h, w);
                    } else if (c == 0) {
                        decode_red(separate, r.x0, r.y0, r.w, r.h, w);
                    } else {
                        decode_blue(separate, r.x0, r.y0, r.w, r.h, w);
                    }
                };
                channel(1);
                channel(0);
                channel(2);
                decode_tile_using(together, r.x0, r.y0, r.w, r.h, level);

                const size_t bytes = 3 * WIDTH * HEIGHT;
                EXPECT_EQ(std::vector<uint8_t>(together.out_pixels.data, together.out_pixels.data + bytes),
                          std::vector<uint8_t>(separate.out_pixels.data, separate.out_pixels.data + bytes));
                for (int c = 0; c < 3; ++c) EXPECT_EQ(together.plane_pos[c], separate.plane_pos[c]);
            }
        }
    }
}

}  // namespace
