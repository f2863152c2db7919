// Histogram, table log and normalization of the entropy coder, against hand-worked cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "entropy/entropy_internal.hpp"

using namespace tilepress::detail;

namespace {

// Checks the steps that turn a block into the shares its coding tables are built from: counting
// the bytes, choosing a table log, and scaling the counts so that they fill 2^table_log states. A
// share of -1 marks a value too rare for a whole state; it still occupies one. Small inputs are
// compared with worked results, random ones with an independent count or with the rules that the
// shares must keep. The normalization returns the table log on success, 0 for a single repeated
// value, or an error code.
struct Histogram {
    std::array<uint32_t, 256> counts{};
    // 999 is no byte value, so a histogram that leaves max_symbol unset shows up in the
    // comparison.
    uint32_t max_symbol = 999;
    uint32_t largest = 0;
};

Histogram histogram_of(const std::vector<uint8_t>& block) {
    // The static area keeps what the previous call left in it, so the counts must not depend on
    // its starting contents. The alignment is required: the histogram refuses a misaligned area.
    alignas(4) static uint8_t workspace[4096];
    Histogram h;
    h.largest = entropy_histogram(h.counts.data(), h.max_symbol, block.data(), static_cast<uint32_t>(block.size()),
                                  workspace, sizeof workspace);
    return h;
}

TEST(EntropyHistogram, matches_a_byte_by_byte_count_on_both_sides_of_each_switch) {
    std::mt19937 rng(7);
    for (uint32_t n : {0u, 1u, 2u, 17u, 1499u, 1500u, 1501u, 1515u, 1516u, 1519u, 1520u, 4099u, 50000u, 524160u,
                       524161u, 524175u}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        std::vector<uint8_t> block(n);
        for (auto& b : block) b = static_cast<uint8_t>(rng() % 200);  // values 200..255 stay absent
        // 201 lies above the other values, which end at 199, so a skipped last byte gives a wrong
        // max_symbol as well as a wrong count.
        if (n > 3) block[n - 1] = 201;                                 // the very last byte must be counted
        std::array<uint32_t, 256> expected{};
        for (uint8_t b : block) ++expected[b];
        // For n = 0 both stay 0, so an empty block must report a highest value of 0 and a largest
        // count of 0.
        uint32_t expected_max = 0, expected_largest = 0;
        for (uint32_t s = 0; s < 256; ++s) {
            if (expected[s] != 0) expected_max = s;
            if (expected[s] > expected_largest) expected_largest = expected[s];
        }
        const Histogram h = histogram_of(block);
        EXPECT_EQ(h.counts, expected);
        EXPECT_EQ(h.max_symbol, expected_max);
        EXPECT_EQ(h.largest, expected_largest);
    }
}

TEST(EntropyHistogram, one_repeated_value_and_small_values) {
    // 600000 equal bytes overflow 16-bit counters even when shared by eight tables.
    for (uint32_t n : {5u, 1600u, 524160u, 600000u}) {
        // Split over eight tables, 524160 equal bytes put 65520 in each, just under the 16-bit
        // limit of 65535, while 600000 put 75000 in each.
        const Histogram run = histogram_of(std::vector<uint8_t>(n, 77));
        EXPECT_EQ(run.counts[77], n);
        EXPECT_EQ(run.max_symbol, 77u);
        EXPECT_EQ(run.largest, n);
    }
    const Histogram small = histogram_of({3, 9, 9, 0});
    EXPECT_EQ(small.max_symbol, 9u);
    EXPECT_EQ(small.largest, 2u);
}

TEST(EntropyHistogram, rejects_a_misaligned_or_small_working_area_for_every_block_size) {
    alignas(4) uint8_t workspace[4100];
    std::array<uint32_t, 256> counts{};
    uint32_t max_symbol = 0;
    const std::vector<uint8_t> block(10, 1);
    // The area is 4100 bytes long, so workspace + 1 still has 4096 bytes behind it and the
    // alignment alone is wrong.
    EXPECT_EQ(entropy_histogram(counts.data(), max_symbol, block.data(), 10, workspace + 1, 4096), ERR_GENERIC);
    EXPECT_EQ(entropy_histogram(counts.data(), max_symbol, block.data(), 10, workspace, 4095), ERR_WORKSPACE_TOO_SMALL);
    EXPECT_EQ(entropy_histogram(counts.data(), max_symbol, block.data(), 10, workspace, 4096), 10u);
}

TEST(EntropyTableLog, follows_the_size_and_symbol_rules) {
    struct Case { uint32_t n, max_symbol, table_log; };
    // The rows pair up around the steps: at n = 32 going from S = 15 to 16 raises the log from 5
    // to 6, and for few symbols so does going from n = 256 to 257. Blocks of 2 and 4 bytes get the
    // cap of 11.
    const Case cases[] = {
        {2, 1, 11},    {4, 255, 11},  {5, 1, 5},     {31, 255, 5},  {32, 15, 5},   {32, 16, 6},  {64, 32, 7},
        {128, 64, 8},  {256, 128, 9}, {256, 15, 5},  {257, 1, 6},   {513, 1, 7},   {1024, 127, 8}, {1025, 128, 9},
        {2048, 1, 8},  {2049, 1, 9},  {4096, 255, 9}, {4097, 1, 10}, {8192, 1, 10}, {8193, 1, 11}, {50000, 255, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n = " << c.n << ", S = " << c.max_symbol);
        EXPECT_EQ(entropy_optimal_table_log(11, c.n, c.max_symbol), c.table_log);
    }
    // The same block got 11 above, so there the cap decided the result.
    EXPECT_EQ(entropy_optimal_table_log(12, 50000, 255), 12u);
}

struct NormalizeCase {
    const char* name;
    std::vector<uint32_t> counts;  // values 0, 1, 2, ... ; n is their sum
    uint32_t table_log;
    std::vector<int16_t> normalized;
};

TEST(EntropyNormalize, worked_distributions) {
    // In the first case 300 * 128 / 1000 = 38.4 becomes 38 and a count of 1 becomes -1. The other
    // shares take 38 + 7 + 4 + 1 + 1 = 51 states, which leaves 77 for the largest. In the second
    // case 125 is worth exactly 16 states but gets 15, and the state left over raises 112 to 113.
    const NormalizeCase cases[] = {
        {"rounding_and_less_than_one", {600, 300, 60, 30, 9, 1}, 7, {77, 38, 7, 4, 1, -1}},
        {"whole_share_minus_one_goes_to_largest", {875, 125}, 7, {113, 15}},
        {"power_of_two_size", {768, 128, 128}, 7, {96, 16, 16}},
        {"three_bytes", {2, 1}, 11, {1366, 682}},
        {"fallback", {21, 15, 7, 21, 0, 8, 0, 29, 1, 0, 1, 8, 4, 13, 13, 21}, 5,
         {4, 3, 1, 4, 0, 1, 0, 6, -1, 0, -1, 2, -1, 2, 2, 4}},
    };
    for (const NormalizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t n = 0;
        for (uint32_t x : c.counts) n += x;
        const auto max_symbol = static_cast<uint32_t>(c.counts.size() - 1);
        // Ties each worked case to the log that the chooser gives for it, so the shares are tested
        // at a log the coder would pick.
        ASSERT_EQ(entropy_optimal_table_log(11, n, max_symbol), c.table_log);
        std::vector<int16_t> normalized(256, 99);
        EXPECT_EQ(entropy_normalize_counts(normalized.data(), c.table_log, c.counts.data(), n, max_symbol), c.table_log);
        normalized.resize(c.counts.size());
        EXPECT_EQ(normalized, c.normalized);
    }
}

TEST(EntropyNormalize, values_above_zero_counts_and_the_less_than_one_boundary) {
    std::vector<uint32_t> counts(69, 0);
    counts[65] = 2;
    counts[66] = counts[67] = counts[68] = 1;
    std::vector<int16_t> normalized(69, 99);
    ASSERT_EQ(entropy_optimal_table_log(11, 5, 68), 5u);
    ASSERT_EQ(entropy_normalize_counts(normalized.data(), 5, counts.data(), 5, 68), 5u);
    for (uint32_t s = 0; s < 65; ++s) EXPECT_EQ(normalized[s], 0) << "value " << s;
    // Of 32 states a count of 1 in 5 is worth 6.4, rounded down to 6. The largest value takes the
    // rest, 32 - 18 = 14, instead of its own 12.8.
    EXPECT_EQ(std::vector<int16_t>(normalized.begin() + 65, normalized.end()), (std::vector<int16_t>{14, 6, 6, 6}));

    // n = 2000, L = 8: a count of 2000 >> 8 = 7 is less than one state, 8 is not.
    const std::vector<uint32_t> edge = {1985, 7, 8};
    std::vector<int16_t> out(3);
    ASSERT_EQ(entropy_normalize_counts(out.data(), 8, edge.data(), 2000, 2), 8u);
    EXPECT_EQ(out[1], -1);
    // 8 * 256 / 2000 is 1.02 states, so this value has a whole state of its own, where 7 gives
    // 0.9.
    EXPECT_GE(out[2], 1);
}

TEST(EntropyNormalize, ties_for_the_largest_share_go_to_the_lowest_value) {
    // n = 30, L = 5: shares 10.67 each round down to 10, the two states left go to value 0.
    const std::vector<uint32_t> counts = {10, 10, 10};
    std::vector<int16_t> out(3);
    ASSERT_EQ(entropy_normalize_counts(out.data(), 5, counts.data(), 30, 2), 5u);
    EXPECT_EQ(out, (std::vector<int16_t>{12, 10, 10}));
}

TEST(EntropyNormalize, rejects_unusable_table_logs_and_reports_a_single_value) {
    const std::vector<uint32_t> counts = {600, 300, 60, 30, 9, 1};
    std::vector<int16_t> out(6, 42);
    EXPECT_EQ(entropy_normalize_counts(out.data(), 4, counts.data(), 1000, 5), ERR_GENERIC);
    EXPECT_EQ(entropy_normalize_counts(out.data(), 13, counts.data(), 1000, 5), ERR_TABLE_LOG_TOO_LARGE);
    const std::vector<uint32_t> wide(200, 5);  // S = 199 needs at least 2^9 states
    std::vector<int16_t> wide_out(200, 42);
    EXPECT_EQ(entropy_normalize_counts(wide_out.data(), 8, wide.data(), 1000, 199), ERR_GENERIC);
    // This must come before the next call, which passes the same array and may write to it.
    EXPECT_EQ(out, std::vector<int16_t>(6, 42)) << "counts left untouched";
    const std::vector<uint32_t> single = {0, 0, 9};
    EXPECT_EQ(entropy_normalize_counts(out.data(), 5, single.data(), 9, 2), 0u);
}

TEST(EntropyNormalize, random_counts_always_fill_the_table) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 3000; ++trial) {
        const uint32_t symbols = 2 + rng() % 255;
        std::vector<uint32_t> counts(symbols);
        uint32_t n = 0;
        const uint32_t shape = rng() % 4;
        for (uint32_t s = 0; s < symbols; ++s) {
            const uint32_t r = rng();
            // The four shapes are: counts of 0 to 2; mostly tiny counts with an occasional one up
            // to 4999; 1 to 40 with no value absent; and one count of 40000 among zeros and ones.
            counts[s] = shape == 0 ? r % 3 : shape == 1 ? (r % 8 == 0 ? r % 5000 : r % 4) : shape == 2 ? 1 + r % 40 : (s == 0 ? 40000 : r % 2);
            n += counts[s];
        }
        // The last count must not be 0, or symbols - 1 would not be the highest value present. The
        // change can add one to the total, so n is summed again.
        counts[symbols - 1] = std::max<uint32_t>(counts[symbols - 1], 1);
        n = 0;
        for (uint32_t c : counts) n += c;
        uint32_t largest = *std::max_element(counts.begin(), counts.end());
        // A single repeated value has no shares to check, since the normalization returns 0 for
        // it.
        if (largest == n || n < 2) continue;
        const uint32_t max_symbol = symbols - 1;
        const uint32_t table_log = entropy_optimal_table_log(11, n, max_symbol);
        std::vector<int16_t> out(256);
        const uint32_t r = entropy_normalize_counts(out.data(), table_log, counts.data(), n, max_symbol);
        if (r == ERR_GENERIC) continue;  // a zero share in the fallback: reported, never used
        ASSERT_EQ(r, table_log);
        int32_t sum = 0;
        for (uint32_t s = 0; s <= max_symbol; ++s) {
            // A value that occurs must get at least one state or it could not be coded, and an
            // absent value must not take one.
            ASSERT_EQ(counts[s] == 0, out[s] == 0) << "value " << s;
            ASSERT_GE(out[s], -1);
            sum += out[s] == -1 ? 1 : out[s];
        }
        ASSERT_EQ(sum, 1 << table_log);
    }
}

}  // namespace
