// The SIMD twins against the plain loops, byte for byte, each level through its kernel table: the
// vector path's rows and narrowing, delta and predictive coding, the weight fit's sums, and the
// decoder's unpacking. Skipped where the CPU or the build has no SSE4.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "predict/predictors.hpp"
#include "predict/residual_pass.hpp"
#include "predict/residual_symbols.hpp"
#include "predict/simd_dispatch.hpp"
#include "predict/weight_fit.hpp"
#include "test_images.hpp"

using namespace tilepress::detail;

#if TILEPRESS_HAVE_SSE41
namespace {

#define REQUIRE_SSE41() \
    if (simd_kernels_at(SimdLevel::sse41) == nullptr) GTEST_SKIP() << "no SSE4.1 twins in this build or on this CPU"

const SimdKernels& plain_kernels() { return *simd_kernels_at(SimdLevel::plain); }

// The tables of every SIMD level this build and CPU run.
std::vector<const SimdKernels*> twin_levels() {
    std::vector<const SimdKernels*> levels;
    for (const SimdLevel level : {SimdLevel::sse41, SimdLevel::avx2})
        if (const SimdKernels* k = simd_kernels_at(level)) levels.push_back(k);
    return levels;
}

struct PassRun {
    Image image;
    TileWork state;
};

// The tile (x0, y0, w, h) of `image`, cursors reset, all three predictors on with `weights`.
PassRun vector_run(const Image& image, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3][3],
               const SimdKernels& kernels) {
    PassRun r;
    r.image = test_images::blank_image(image.width, image.height);
    std::memcpy(r.image.pixels.data, image.pixels.data, image.pixels.count);
    r.state = test_images::work_for(w * h);
    for (int c = 0; c < 3; ++c) {
        r.state.model.predictor_on[c] = 1;
        for (int k = 0; k < 3; ++k) r.state.model.weights[c][k] = weights[c][k];
    }
    residual_pass_vector(r.state, test_images::rows_of(r.image), TileRect{x0, y0, w, h}, kernels);
    return r;
}

std::vector<uint8_t> plane_bytes(const TileWork& state, int c) {
    const uint8_t* p = state.byte_planes.data + c * state.plane_stride;
    return std::vector<uint8_t>(p, p + state.plane_length[c]);
}

void expect_same_planes(const TileWork& plain, const TileWork& simd) {
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(testing::Message() << "channel " << c);
        EXPECT_EQ(simd.range_exceeded[c], plain.range_exceeded[c]);
        ASSERT_EQ(simd.plane_length[c], plain.plane_length[c]);
        if (!plain.range_exceeded[c]) {
            EXPECT_EQ(plane_bytes(simd, c), plane_bytes(plain, c));
        }
    }
}

struct Picture {
    const char* name;
    Image image;
};

// A smooth picture (few escapes), a screenshot and noise (escapes in most steps), all of one size.
std::array<Picture, 3> kinds_of_picture(int32_t width, int32_t height) {
    return {{{"smooth", test_images::smooth_image(width, height, 6)},
             {"screenshot", test_images::screenshot_image(width, height)},
             {"noise", test_images::noise_image(width, height)}}};
}

// Weight sets: mild, strongly negative, large enough to predict above 255 (and to leave the
// residual range, which both must report alike), and one channel with a single weight.
const int16_t kWeightSets[][3][3] = {
    {{500, 300, -200}, {-300, 700, 600}, {450, 250, -150}},
    {{-4095, 2000, 4095}, {4095, -4095, 4095}, {-1024, 1024, -1024}},
    {{1500, 900, 800}, {1200, 1100, 1300}, {2000, -500, 1900}},
    {{0, 1024, 0}, {0, 0, 1024}, {1, 0, 0}},
};

TEST(SimdTwins, vector_path_gives_the_plain_planes_for_every_width_noise_and_weight_set) {
    REQUIRE_SSE41();
    std::vector<uint32_t> widths;
    for (uint32_t w = 1; w <= 20; ++w) widths.push_back(w);
    for (uint32_t w : {28u, 31u, 64u, 129u, 150u, 381u}) widths.push_back(w);
    for (const int32_t noise : {0, 12, 90, 255}) {
        for (const uint32_t w : widths) {
            const uint32_t h = w > 100 ? 9 : 5;
            // The tile ends at the picture's right and bottom edges, so the last loads reach
            // into the spare bytes after the last pixel.
            const Image image = test_images::smooth_image(static_cast<int32_t>(w + 2), static_cast<int32_t>(h + 1),
                                                          noise, 40 + w);
            for (const auto& weights : kWeightSets) {
                SCOPED_TRACE(testing::Message() << "width " << w << ", noise " << noise << ", weights " << weights[0][0]);
                const PassRun plain = vector_run(image, 2, 1, w, h, weights, plain_kernels());
                for (const SimdKernels* twin : twin_levels()) {
                    SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(twin->level));
                    expect_same_planes(plain.state, vector_run(image, 2, 1, w, h, weights, *twin).state);
                }
            }
        }
    }
}

TEST(SimdTwins, vector_path_keeps_escape_order_between_vector_part_and_tail) {
    REQUIRE_SSE41();
    // Noise pictures escape nearly everywhere; widths 5 to 7 and 13 put escapes both among the first
    // four pixels and in the tail of every row.
    for (const uint32_t w : {5u, 6u, 7u, 13u, 21u}) {
        SCOPED_TRACE(testing::Message() << "width " << w);
        const Image image = test_images::noise_image(static_cast<int32_t>(w + 1), 7, w);
        const PassRun plain = vector_run(image, 1, 1, w, 6, kWeightSets[0], plain_kernels());
        ASSERT_GT(plain.state.plane_length[1], static_cast<int32_t>(w * 6)) << "the case has escapes";
        for (const SimdKernels* twin : twin_levels()) {
            SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(twin->level));
            expect_same_planes(plain.state, vector_run(image, 1, 1, w, 6, kWeightSets[0], *twin).state);
        }
    }
}

TEST(SimdTwins, delta_coding_gives_the_plain_planes_and_cursors) {
    REQUIRE_SSE41();
    // Rows around the sixteen-component steps, regions on the image's top row and left column
    // (raw and above-coded column 0), regions reaching the last pixel, every channel, and pictures
    // from smooth (few escapes) to noise (escapes in most steps).
    auto pictures = kinds_of_picture(90, 12);
    struct Region {
        uint32_t x0, y0, w, h;
    };
    const Region regions[] = {{0, 0, 90, 12}, {0, 0, 17, 3}, {0, 5, 33, 7}, {1, 0, 16, 2}, {3, 2, 15, 4},
                              {5, 1, 48, 11}, {42, 4, 48, 8}, {73, 0, 17, 12}, {60, 11, 30, 1}, {89, 3, 1, 9}};
    for (const Picture& picture : pictures) {
        for (const Region& r : regions) {
            for (int c = 0; c < 3; ++c) {
                SCOPED_TRACE(testing::Message() << picture.name << ", " << r.x0 << "," << r.y0 << " " << r.w << "x" << r.h
                                                << ", channel " << c);
                const uint32_t n = r.w * r.h;
                TileWork plain = test_images::work_for(n);
                TileWork simd = test_images::work_for(n);
                const PixelRows rows = test_images::rows_of(picture.image);
                delta_encode_region(plain, rows, TileRect{r.x0, r.y0, r.w, r.h}, c, plain_kernels());
                delta_encode_region(simd, rows, TileRect{r.x0, r.y0, r.w, r.h}, c, simd_kernels());
                EXPECT_EQ(simd.plane_pos[c], plain.plane_pos[c]);
                ASSERT_EQ(simd.escape_pos[c], plain.escape_pos[c]);
                const uint8_t* a = plain.byte_planes.data + c * plain.plane_stride;
                const uint8_t* b = simd.byte_planes.data + c * simd.plane_stride;
                EXPECT_EQ(std::vector<uint8_t>(b, b + simd.escape_pos[c]), std::vector<uint8_t>(a, a + plain.escape_pos[c]));
            }
        }
    }
}

TEST(SimdTwins, per_channel_predictive_coding_gives_the_plain_planes_and_range_check) {
    REQUIRE_SSE41();
    // Regions on and off the image's top row and left column, rows around the eight-pixel steps,
    // regions reaching the last pixel; every channel and weight set (one of which leaves the
    // residual range, which both must report alike).
    auto pictures = kinds_of_picture(90, 12);
    struct Region {
        uint32_t x0, y0, w, h;
    };
    const Region regions[] = {{0, 0, 90, 12}, {0, 0, 10, 3}, {0, 5, 17, 7}, {1, 0, 8, 2},  {3, 2, 9, 4},
                              {5, 1, 48, 11}, {42, 4, 48, 8}, {73, 0, 17, 12}, {60, 11, 30, 1}, {89, 3, 1, 9}};
    int exceeded = 0, escaped = 0;  // the cases cover both
    for (const Picture& picture : pictures) {
        for (const Region& r : regions) {
            for (const auto& weights : kWeightSets) {
                for (int c = 0; c < 3; ++c) {
                    SCOPED_TRACE(testing::Message() << picture.name << ", " << r.x0 << "," << r.y0 << " " << r.w << "x"
                                                    << r.h << ", channel " << c << ", weights " << weights[c][0]);
                    const uint32_t n = r.w * r.h;
                    const PixelRows rows = test_images::rows_of(picture.image);
                    const TileRect tile{r.x0, r.y0, r.w, r.h};
                    TileWork plain = test_images::work_for(n);
                    encode_channel(plain, rows, tile, c, weights[c], plain_kernels());
                    for (const SimdKernels* twin : twin_levels()) {
                        SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(twin->level));
                        TileWork simd = test_images::work_for(n);
                        encode_channel(simd, rows, tile, c, weights[c], *twin);
                        ASSERT_EQ(simd.range_exceeded[c], plain.range_exceeded[c]);
                        EXPECT_EQ(simd.plane_pos[c], plain.plane_pos[c]);
                        ASSERT_EQ(simd.escape_pos[c], plain.escape_pos[c]);
                        exceeded += plain.range_exceeded[c];
                        escaped += plain.escape_pos[c] > static_cast<int32_t>(n) ? 1 : 0;
                        if (plain.range_exceeded[c]) continue;  // such a plane is discarded
                        const uint8_t* a = plain.byte_planes.data + c * plain.plane_stride;
                        const uint8_t* b = simd.byte_planes.data + c * simd.plane_stride;
                        EXPECT_EQ(std::vector<uint8_t>(b, b + simd.escape_pos[c]),
                                  std::vector<uint8_t>(a, a + plain.escape_pos[c]));
                    }
                }
            }
        }
    }
    EXPECT_GT(exceeded, 0);
    EXPECT_GT(escaped, 0);
}

TEST(SimdTwins, narrowing_keeps_the_low_byte_of_every_value_at_any_length) {
    REQUIRE_SSE41();
    test_images::Random random(9);
    for (int32_t length = 0; length <= 70; ++length) {
        SCOPED_TRACE(testing::Message() << "length " << length);
        TileWork plain = test_images::work_for(40);
        TileWork simd = test_images::work_for(40);
        for (int32_t i = 0; i < 3 * plain.plane_stride; ++i) {
            plain.word_planes.data[i] = simd.word_planes.data[i] = static_cast<uint16_t>(random.next());
            plain.byte_planes.data[i] = simd.byte_planes.data[i] = 0x5A;
        }
        for (int c = 0; c < 3; ++c) plain.plane_length[c] = simd.plane_length[c] = (length + 13 * c) % 71;
        narrow_word_planes_scalar(plain);
        simd_kernels_at(SimdLevel::sse41)->narrow_planes(simd);
        // The whole buffer: nothing beyond each plane's length may change either.
        const size_t all = 3 * static_cast<size_t>(plain.plane_stride);
        EXPECT_EQ(std::vector<uint8_t>(simd.byte_planes.data, simd.byte_planes.data + all),
                  std::vector<uint8_t>(plain.byte_planes.data, plain.byte_planes.data + all));
    }
}

TEST(SimdTwins, literal_unpacking_gives_the_plain_residuals_and_largest_byte) {
    REQUIRE_SSE41();
    test_images::Random random(11);
    for (int32_t n = 0; n <= 70; ++n) {
        for (const uint32_t top : {1u, 251u, 256u}) {  // literals only; markers in the mix; any byte
            SCOPED_TRACE(testing::Message() << "n " << n << ", bytes below " << top);
            std::vector<uint8_t> bytes(static_cast<size_t>(n) + 1);
            for (auto& b : bytes) b = static_cast<uint8_t>(random.below(top));
            std::vector<int16_t> plain(static_cast<size_t>(n) + 16, 7), simd(static_cast<size_t>(n) + 16, 7);
            EXPECT_EQ(simd_kernels_at(SimdLevel::sse41)->unpack_literals(bytes.data(), simd.data(), n),
                      unpack_literals_scalar(bytes.data(), plain.data(), n));
            EXPECT_EQ(simd, plain);
        }
    }
}

TEST(SimdTwins, escaped_unpacking_gives_the_plain_residuals_and_refuses_alike) {
    REQUIRE_SSE41();
    test_images::Random random(12);
    for (const uint32_t n : {1u, 15u, 16u, 17u, 40u, 70u, 1000u}) {
        for (const uint32_t per_mille : {10u, 300u, 1000u}) {   // share of markers among the bytes
            for (const int32_t missing : {0, 1, 5}) {          // escape bytes cut from the end
                SCOPED_TRACE(testing::Message() << "n " << n << ", markers " << per_mille << "/1000, missing " << missing);
                // A plane buffer as the decoder has it: main area, escape area, then spare room.
                std::vector<uint8_t> bytes(2 * n + 16);
                uint32_t markers = 0;
                for (uint32_t i = 0; i < n; ++i) {
                    const bool marker = random.below(1000) < per_mille;
                    bytes[i] = static_cast<uint8_t>(marker ? 251 + random.below(5) : random.below(251));
                    markers += marker ? 1 : 0;
                }
                for (uint32_t i = n; i < 2 * n; ++i) bytes[i] = static_cast<uint8_t>(random.next());
                const int32_t length = static_cast<int32_t>(n + markers) - std::min<int32_t>(missing, static_cast<int32_t>(markers));
                TileWork plain, simd;
                for (TileWork* s : {&plain, &simd}) {
                    if (!allocate_tile_work(*s, n)) std::abort();
                    reset_tile(*s, n);
                    std::memcpy(s->byte_planes.data, bytes.data(), 2 * n);
                    s->plane_length[0] = length;
                }
                const bool a = unpack_plane_escaped(plain, 0, plain_kernels());
                const bool b = unpack_plane_escaped(simd, 0, simd_kernels());
                ASSERT_EQ(b, a);
                EXPECT_EQ(a, missing == 0 || markers == 0);
                if (!a) continue;
                EXPECT_EQ(simd.escape_pos[0], plain.escape_pos[0]);
                EXPECT_EQ(std::vector<uint16_t>(simd.word_planes.data, simd.word_planes.data + n),
                          std::vector<uint16_t>(plain.word_planes.data, plain.word_planes.data + n));
            }
        }
    }
}

TEST(SimdTwins, weight_fit_sums_are_the_plain_sums_and_the_separate_fits_agree) {
    REQUIRE_SSE41();
    // Widths around the eight- and sixteen-sample steps (the AVX2 twin too, where the CPU has it), tiles reaching the picture's last pixel, and every
    // kind of picture; the one-pass fit must also give the separate fits' weights.
    auto pictures = kinds_of_picture(400, 30);
    std::vector<uint32_t> widths;
    for (uint32_t w = 1; w <= 20; ++w) widths.push_back(w);
    for (uint32_t w : {25u, 33u, 40u, 64u, 129u, 381u}) widths.push_back(w);
    for (Picture& picture : pictures) {
        for (const uint32_t w : widths) {
            for (const uint32_t h : {1u, 2u, 29u}) {
                SCOPED_TRACE(testing::Message() << picture.name << ", " << w << " x " << h);
                const uint32_t x0 = 400 - w - (w % 3), y0 = 30 - h;
                const PixelRows rows = test_images::rows_of(picture.image);
                const TileRect tile{x0, y0, w, h};
                TileSums plain;
                tile_normal_sums_scalar(rows, tile, plain);
                for (const SimdKernels* twin : twin_levels()) {
                    TileSums simd;
                    twin->normal_sums(rows, tile, simd);
                    for (int c = 0; c < 3; ++c)
                        for (int k = 0; k < NORMAL_SUMS; ++k)
                            EXPECT_EQ(simd[c][k], plain[c][k]) << "level " << static_cast<int>(twin->level) << ": " << c << " " << k;
                }

                TileModel state, separate;
                fit_tile(state, rows, tile, simd_kernels());
                fit_green(separate, rows, tile);
                fit_red(separate, rows, tile);
                fit_blue(separate, rows, tile);
                for (int c = 0; c < 3; ++c) {
                    EXPECT_EQ(state.predictor_on[c], separate.predictor_on[c]);
                    for (int k = 0; k < 3; ++k) EXPECT_EQ(state.weights[c][k], separate.weights[c][k]);
                }
            }
        }
    }
}

}  // namespace
#endif
