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

// A decoder's pixels: a WIDTH x HEIGHT picture of random pixels (the neighbours of the tile),
// and a tile scratch with random residuals in the three 16-bit planes, including ones that wrap
// around.
struct Decoder {
    Image image;
    TileWork work;
};

Decoder decoder_for(uint32_t n, uint64_t seed) {
    Decoder d{test_images::noise_image(WIDTH, HEIGHT, seed), test_images::work_for(n)};
    test_images::Random random(seed);
    for (int32_t i = 0; i < 3 * d.work.plane_stride; ++i)
        d.work.word_planes.data[i] = static_cast<uint16_t>(static_cast<int16_t>(random.below(1280)) - 640);
    return d;
}

TEST(DecodeTile, rebuilds_what_the_per_channel_decoders_rebuild) {
    const int16_t weights[3][3] = {{700, -300, 900}, {-400, 1100, 350}, {4095, -4095, 2000}};
    // Whole groups of four rows and leftover rows, rows of exactly four pixels after column 0,
    // tiles too narrow or too low for the wavefront, and rows of one chunk of steps, one chunk and
    // one step, and several chunks, ending inside the picture or at its right edge.
    const TileRect regions[] = {{0, 0, 24, 9},  {0, 0, 1, 9},  {0, 0, 7, 1},    {0, 3, 5, 6},   {6, 0, 9, 4},
                                {6, 3, 17, 6},  {1, 1, 1, 1},  {23, 8, 1, 1},   {2, 5, 4, 4},   {1, 1, 23, 8},
                                {3, 1, 4, 5},   {0, 1, 4, 8},  {20, 2, 3, 7},   {1, 1, 67, 4},  {1, 1, 68, 8},
                                {0, 1, 160, 8}, {5, 2, 155, 7}, {0, 0, 160, 9}, {29, 4, 131, 5}, {1, 1, 9, 16},
                                {2, 3, 8, 17},  {0, 1, 160, 19}, {7, 2, 153, 13}, {1, 1, 10, 8}, {1, 4, 9, 12}};
    // The plain loops, the four-row wavefront alone, and the eight-row one, where the CPU has them.
    std::vector<const SimdKernels*> levels;
    for (const SimdLevel level : {SimdLevel::plain, SimdLevel::sse41, SimdLevel::avx2})
        if (const SimdKernels* k = simd_kernels_at(level)) levels.push_back(k);
    for (int modes = 0; modes < 8; ++modes) {  // bit c set: channel c predictive
        for (const TileRect& r : regions) {
            for (const SimdKernels* kernels : levels) {
                SCOPED_TRACE(testing::Message() << "modes " << modes << ", tile " << r.x0 << "," << r.y0 << " " << r.w
                                                << "x" << r.h << ", level " << static_cast<int>(kernels->level));
                const uint32_t n = r.w * r.h;
                Decoder separate = decoder_for(n, 7 + modes);
                Decoder together = decoder_for(n, 7 + modes);
                for (Decoder* d : {&separate, &together})
                    for (int c = 0; c < 3; ++c)
                        for (int k = 0; k < 3; ++k) d->work.model.weights[c][k] = (modes >> c & 1) ? weights[c][k] : 0;

                const auto channel = [&](int c) {
                    if (!(modes >> c & 1)) {
                        delta_decode_region(test_images::rows_out(separate.image), separate.work, r, c);
                    } else {
                        decode_channel(test_images::rows_out(separate.image), separate.work, r, c,
                                       separate.work.model.weights[c]);
                    }
                };
                channel(1);
                channel(0);
                channel(2);
                decode_tile(test_images::rows_out(together.image), together.work, r, *kernels);

                EXPECT_EQ(test_images::pixel_bytes(together.image), test_images::pixel_bytes(separate.image));
                for (int c = 0; c < 3; ++c) EXPECT_EQ(together.work.plane_pos[c], separate.work.plane_pos[c]);
            }
        }
    }
}

}  // namespace
