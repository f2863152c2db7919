// Effort levels: archives of every level restore exactly through the decoder, the search never
// loses to the reference encoder where it contains it, the bytes do not depend on the thread
// count, and the candidates it tries are what they claim to be.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/effort_search.hpp"
#include "image/image_archive.hpp"
#include "image/image_compress.hpp"
#include "image/image_decompress.hpp"
#include "predict/candidates.hpp"
#include "predict/simd_dispatch.hpp"
#include "predict/weight_fit.hpp"
#include "test_images.hpp"
#include "test_support.hpp"
#include "tilepress/tilepress.h"
#ifdef TPZ_EXE  // builds without tpz (no libpng for the target) leave out its end-to-end test
#include "tpz_support.hpp"
#endif

using namespace tilepress::detail;
using namespace test_images;

namespace {

// White page with dark grey strokes and anti-aliased edges; every pixel grey (R = G = B).
Image text_page(int32_t width, int32_t height) {
    Image image = blank_image(width, height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int32_t line = y % 18, column = x % 9;
            uint8_t v = 250;
            if (line > 3 && line < 14 && column < 6 && ((x / 9 * 7 + y / 18 * 3) % 5) != 0) {
                v = column == 0 || column == 5 || line == 4 || line == 13 ? 160 : 30;
            }
            std::memset(image.pixels.data + 3 * (static_cast<size_t>(y) * width + x), v, 3);
        }
    return image;
}

// A photograph-like picture in grey: each pixel's green copied to red and blue.
Image grey_photo(int32_t width, int32_t height) {
    Image image = smooth_image(width, height, 5);
    for (size_t i = 0; i < static_cast<size_t>(width) * static_cast<size_t>(height); ++i) {
        image.pixels.data[3 * i] = image.pixels.data[3 * i + 1];
        image.pixels.data[3 * i + 2] = image.pixels.data[3 * i + 1];
    }
    return image;
}

Image photo(int32_t width, int32_t height) { return smooth_image(width, height, 6); }
Image screenshot(int32_t width, int32_t height) { return screenshot_image(width, height); }
Image noise(int32_t width, int32_t height) { return noise_image(width, height); }
// Every component 0 or 255: half of all delta residuals are escaped.
Image loud_noise(int32_t width, int32_t height) {
    Image image = noise_image(width, height);
    for (size_t i = 0; i < 3 * static_cast<size_t>(width) * static_cast<size_t>(height); ++i)
        image.pixels.data[i] = image.pixels.data[i] & 1 ? 255 : 0;
    return image;
}
Image flat(int32_t width, int32_t height) { return flat_image(width, height, 12, 200, 90); }

struct PictureCase {
    const char* name;
    int32_t width, height;
    Image (*make)(int32_t, int32_t);
};

const PictureCase kPictures[] = {
    {"photograph", 300, 200, photo},
    {"screenshot", 320, 200, screenshot},
    {"text", 260, 170, text_page},
    {"grey", 200, 150, grey_photo},
    {"noise", 150, 90, noise},
    // 250 x 100: one full tile of 25000 pixels, whose noise planes overflow 15-bit lengths.
    {"noise_long_planes", 250, 100, loud_noise},
    {"flat", 190, 130, flat},
    {"column_1xN", 1, 300, photo},
    {"row_Nx1", 700, 1, photo},
    {"tiny_1x1", 1, 1, photo},
    {"tiny_3x2", 3, 2, noise},
    {"tiles_not_dividing", 333, 171, screenshot},
    {"empty", 0, 7, photo},
};

std::vector<uint8_t> compress(const Image& image, int effort, unsigned threads = 1) {
    tilepress::Options options;
    options.effort = effort;
    options.threads = threads;
    std::vector<uint8_t> archive;
    EXPECT_TRUE(image_compress_memory(image, archive, "picture", options).ok);
    return archive;
}

class EveryLevel : public ::testing::TestWithParam<PictureCase> {};

TEST_P(EveryLevel, restores_exactly_and_levels_three_and_four_never_lose_to_level_one) {
    const PictureCase& p = GetParam();
    const Image image = p.make(p.width, p.height);
    const std::vector<uint8_t> reference = compress(image, EFFORT_REFERENCE);
    for (int effort = EFFORT_REFERENCE + 1; effort <= EFFORT_TOP; ++effort) {
        SCOPED_TRACE(testing::Message() << "effort " << effort);
        const std::vector<uint8_t> archive = compress(image, effort);
        Image back;
        ASSERT_TRUE(image_decompress_memory(archive.data(), archive.size(), back, "archive").ok);
        ASSERT_EQ(back.width, image.width);
        ASSERT_EQ(back.height, image.height);
        EXPECT_EQ(pixel_bytes(back), pixel_bytes(image));
        if (effort >= 3) {
            EXPECT_LE(archive.size(), reference.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, EveryLevel, testing::ValuesIn(kPictures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EffortLevels, level_one_through_the_options_is_the_reference_encoder) {
    const Image image = screenshot(333, 171);
    std::vector<uint8_t> plain;
    ASSERT_TRUE(image_compress_memory(image, plain, "picture").ok);
    EXPECT_EQ(compress(image, 1), plain);
    EXPECT_EQ(compress(image, 1, 4), plain);
}

TEST(EffortLevels, pictures_with_grey_strokes_shrink_already_at_level_two) {
    // The reference fit of red and blue is singular on tiles of grey pixels and falls back to
    // delta coding; predicting them from green makes those planes nearly empty.
    for (const PictureCase& p : {PictureCase{"text", 260, 170, text_page}, PictureCase{"screenshot", 320, 200, screenshot}}) {
        SCOPED_TRACE(p.name);
        const Image image = p.make(p.width, p.height);
        const size_t reference = compress(image, 1).size();
        EXPECT_LT(compress(image, 2).size() * 3, reference * 2) << "at least a third smaller";
    }
}

TEST(EffortLevels, the_bytes_do_not_depend_on_the_thread_count) {
    const Image image = screenshot(333, 171);
    for (int effort = 2; effort <= EFFORT_TOP; ++effort) {
        SCOPED_TRACE(testing::Message() << "effort " << effort);
        const std::vector<uint8_t> one = compress(image, effort, 1);
        EXPECT_EQ(compress(image, effort, 3), one);
        EXPECT_EQ(compress(image, effort, 0), one);
    }
}

TEST(EffortLevels, a_search_of_the_reference_choices_alone_gives_the_reference_archive) {
    // Only the least-squares candidate and the rule's tile: every record, length and weight the
    // search writes must be the reference encoder's, whichever way candidates are judged.
    for (const Judging judging : {Judging::estimate, Judging::estimate_then_reference, Judging::exact}) {
        for (const PictureCase& p : kPictures) {
            SCOPED_TRACE(p.name);
            if (std::string(p.name) == "noise_long_planes") continue;  // the reference restarts at 128 x 80
            const Image image = p.make(p.width, p.height);
            EffortPlan plan;
            plan.candidates = 0;
            plan.judging = judging;
            RowInput input;
            input.rows = rows_of(image);
            input.slack_after_last_row = true;
            EncodedImage encoded;
            ASSERT_EQ(compress_searched(encoded, static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height),
                                        input, plan, 1),
                      LoopOutcome::done);
            std::vector<uint8_t> searched;
            encoded_archive_bytes(encoded, searched);
            EXPECT_EQ(searched, compress(image, 1));
        }
    }
}

TEST(EffortLevels, efforts_out_of_range_are_invalid_arguments) {
    const Image image = photo(8, 8);
    const std::vector<uint8_t> rgb = pixel_bytes(image);
    for (const int effort : {0, -1, EFFORT_TOP + 1}) {
        SCOPED_TRACE(testing::Message() << "effort " << effort);
        tilepress::Options options;
        options.effort = effort;
        std::vector<uint8_t> archive = {1, 2, 3};
        const tilepress::Status status = tilepress::compress_image(rgb.data(), 8, 8, archive, "p", options);
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.code, tilepress::ErrorCode::invalid_argument);
        EXPECT_EQ(status.message, "Invalid argument (effort)\n");
        EXPECT_TRUE(archive.empty());
    }
}

#ifdef TPZ_EXE
TEST(EffortLevels, tpz_levels_give_the_library_archives_and_the_tilepress_command_restores_them) {
    // End to end: tpz -e N writes the bare archive the library makes at that level (whatever the
    // threads), and the four-argument command, the plain decoder, restores the pixmap.
    test_support::TempDir dir;
    const Image image = screenshot(333, 171);
    const std::vector<uint8_t> rgb = pixel_bytes(image);
    const std::string picture = dir.file("picture.ppm");
    test_support::write_file(picture, tpz_test::pixmap(333, 171, rgb));
    for (int effort = 2; effort <= EFFORT_TOP; ++effort) {
        SCOPED_TRACE(testing::Message() << "effort " << effort);
        const std::string archive = dir.file("picture." + std::to_string(effort) + ".tpi");
        const tpz_test::TpzRun run =
            tpz_test::run_tpz({"--raw", "-q", "-T", "2", "-e", std::to_string(effort), "-o", archive, picture});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(test_support::read_file(archive), compress(image, effort));
        const std::string restored = dir.file("restored.ppm");
        const test_support::RunResult back = test_support::run_tilepress({"d", "i", archive, restored});
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(test_support::read_file(restored), test_support::bytes_of(tpz_test::pixmap(333, 171, rgb)));
    }
}
#endif  // TPZ_EXE

// Candidates -----------------------------------------------------------------------------------

TEST(WeightCandidates, the_first_is_the_reference_fit_and_all_are_distinct_and_storable) {
    for (const PictureCase& p : {kPictures[0], kPictures[1], kPictures[2], kPictures[4]}) {
        SCOPED_TRACE(p.name);
        const Image image = p.make(p.width, p.height);
        TileModel state;
        for (const uint32_t origin : {0u, 37u}) {
            const TileRect tile{origin, origin, 64, 40};
            fit_tile(state, rows_of(image), tile, simd_kernels());
            TileSums sums;
            tile_normal_sums_scalar(rows_of(image), tile, sums);
            for (int c = 0; c < 3; ++c) {
                WeightCandidates candidates;
                channel_weight_candidates(c, sums[c], 63 * 39, CANDIDATES_ALL, candidates);
                ASSERT_GE(candidates.count, 2);
                for (int k = 0; k < 3; ++k) EXPECT_EQ(candidates.weights[0][k], state.weights[c][k]) << "channel " << c;
                for (int i = 0; i < candidates.count; ++i) {
                    for (int k = 0; k < 3; ++k) {
                        EXPECT_GE(candidates.weights[i][k], -4095);
                        EXPECT_LE(candidates.weights[i][k], 4095);
                    }
                    for (int j = 0; j < i; ++j)
                        EXPECT_NE(std::memcmp(candidates.weights[i], candidates.weights[j], 6), 0) << i << " repeats " << j;
                }
            }
        }
    }
}

TEST(WeightCandidates, a_singular_grey_fit_is_replaced_by_one_on_fewer_regressors) {
    // On grey pixels red's first and third regressors are equal: the reference rejects the fit,
    // and the fit on fewer regressors finds red = green.
    const Image image = grey_photo(80, 60);
    TileSums sums;
    tile_normal_sums_scalar(rows_of(image), TileRect{5, 5, 64, 40}, sums);
    for (const int c : {0, 2}) {
        SCOPED_TRACE(testing::Message() << "channel " << c);
        int16_t reference[3];
        EXPECT_FALSE(reference_weights(sums[c], reference));
        WeightCandidates candidates;
        channel_weight_candidates(c, sums[c], 63 * 39, CANDIDATE_REDUCED, candidates);
        ASSERT_EQ(candidates.count, 2);
        const int16_t* w = candidates.weights[1];
        EXPECT_EQ(w[0] + w[2], 0);
        EXPECT_EQ(w[1], 1024);
    }
}

TEST(WeightCandidates, the_unit_gain_fit_predicts_a_flat_level_about_half_a_step_high) {
    const Image image = photo(120, 90);
    TileSums sums;
    tile_normal_sums_scalar(rows_of(image), TileRect{20, 20, 64, 40}, sums);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(testing::Message() << "channel " << c);
        WeightCandidates candidates;
        channel_weight_candidates(c, sums[c], 63 * 39, CANDIDATE_UNIT_GAIN, candidates);
        ASSERT_GE(candidates.count, 2) << "the constrained fit and the scaled one (unless it equals another)";
        for (int i = 1; i < candidates.count; ++i) {
            const int16_t* w = candidates.weights[i];
            const int32_t gain = c == 1 ? w[0] + w[1] + w[2] : 2 * w[0] + w[1] + 2 * w[2];
            // 1 + 0.5 / level with the level at least 16, give or take the rounding of each weight.
            EXPECT_GE(gain, 1024 - 5) << "candidate " << i;
            EXPECT_LE(gain, 1024 + 32 + 5) << "candidate " << i;
        }
    }
}

TEST(WeightCandidates, the_reweighted_fit_is_pulled_less_by_outliers) {
    // The same smooth picture clean and with one pixel in 40 replaced by noise: the reweighted fit
    // of the noisy one stays closer to the clean fit than plain least squares does.
    const Image clean = smooth_image(100, 80, 1);
    Image noisy = smooth_image(100, 80, 1);
    Random random(9);
    for (int i = 0; i < 100 * 80 / 40; ++i) {
        const size_t at = 3 * static_cast<size_t>(random.below(100 * 80));
        for (int c = 0; c < 3; ++c) noisy.pixels.data[at + c] = static_cast<uint8_t>(random.below(256));
    }
    TileSums clean_sums, noisy_sums;
    tile_normal_sums_scalar(rows_of(clean), TileRect{10, 10, 64, 40}, clean_sums);
    tile_normal_sums_scalar(rows_of(noisy), TileRect{10, 10, 64, 40}, noisy_sums);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(testing::Message() << "channel " << c);
        int16_t target[3], plain[3];
        ASSERT_TRUE(reference_weights(clean_sums[c], target));
        ASSERT_TRUE(reference_weights(noisy_sums[c], plain));
        double robust[3];
        ASSERT_TRUE(robust_solution(rows_of(noisy), 10, 10, 64, 40, c, plain, robust));
        double plain_error = 0.0, robust_error = 0.0;
        for (int k = 0; k < 3; ++k) {
            plain_error += (plain[k] - target[k]) * static_cast<double>(plain[k] - target[k]);
            robust_error += (robust[k] * 1024 - target[k]) * (robust[k] * 1024 - target[k]);
        }
        EXPECT_LT(robust_error, plain_error);
    }
}

TEST(CandidatePlane, skips_residuals_out_of_range_and_lengths_that_do_not_fit) {
    // Green (0, 4095, 0) over white with one black pixel predicts about 1019 for it: out of range.
    Image image = flat_image(12, 10, 255, 255, 255);
    image.pixels.data[3 * (5 * 12 + 6) + 1] = 0;
    TileWork state = work_for(6 * 5);
    const TileRegion tile{3, 3, 6, 5, false};
    const int16_t overshoot[3] = {0, 4095, 0};
    const int16_t up[3] = {0, 1024, 0};
    const int16_t zeros[3] = {0, 0, 0};
    uint32_t size = 0;
    EXPECT_FALSE(candidate_plane(state, rows_of(image), tile, 1, overshoot, SHORT_LENGTH_BITS, size));
    ASSERT_TRUE(candidate_plane(state, rows_of(image), tile, 1, up, SHORT_LENGTH_BITS, size));
    EXPECT_EQ(size, 30u + 2u) << "two residuals above 125 escaped (255 -> 0 and back)";
    ASSERT_TRUE(candidate_plane(state, rows_of(image), tile, 1, zeros, SHORT_LENGTH_BITS, size));

    // Noise over 25000 pixels with 15-bit lengths: the delta plane needs more than 32767 bytes.
    const Image loud = loud_noise(250, 100);
    TileWork long_state = work_for(250 * 100);
    const TileRegion whole{0, 0, 250, 100, false};
    EXPECT_FALSE(candidate_plane(long_state, rows_of(loud), whole, 1, zeros, SHORT_LENGTH_BITS, size));
    EXPECT_GT(static_cast<uint32_t>(long_state.escape_pos[1]), 32767u);
    EXPECT_TRUE(candidate_plane(long_state, rows_of(loud), whole, 1, zeros, LONG_LENGTH_BITS, size));
}

}  // namespace
