// Random blocks of every size class and distribution: compress, decompress, compare.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "entropy/entropy_internal.hpp"

using namespace tilepress::detail;

namespace {

// Compresses generated blocks and checks that decompression restores them, then checks that spare
// capacity does not change the result and that damaged input stays within bounds. make_block
// produces a block of a given shape and round_trip does the checking. A compress result of 2 or
// more is the coded size; 1 stands for one repeated byte, and for 0 and 1 there is no coded block
// to decode. The seeds are fixed, so each run sees the same blocks.
enum class Shape { uniform, dominant, geometric, few, all_values };

std::vector<uint8_t> make_block(std::mt19937& rng, uint32_t n, Shape shape) {
    std::vector<uint8_t> block(n);
    std::geometric_distribution<int> geometric(0.25);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t r = rng();
        switch (shape) {
            case Shape::uniform: block[i] = static_cast<uint8_t>(r); break;
            // About 15 bytes in 16 are 42. The others come from bits 8 to 15, because the low four
            // bits are known to be zero when this branch is taken.
            case Shape::dominant: block[i] = r % 16 == 0 ? static_cast<uint8_t>(r >> 8) : 42; break;
            case Shape::geometric: block[i] = static_cast<uint8_t>(std::min(geometric(rng), 255)); break;
            case Shape::few: block[i] = static_cast<uint8_t>(200 + r % 3); break;
            // The first 256 bytes count from 0 to 255, so a block of at least that size contains
            // each byte value; after that three bytes in four fall in 0 to 7.
            case Shape::all_values: block[i] = static_cast<uint8_t>(i < 256 ? i : (r % 4 == 0 ? r >> 8 : r % 8)); break;
        }
    }
    return block;
}

// Returns the entropy_compress result; checks that a coded block decodes back exactly, with an
// exact-size source and an exact-size destination.
uint32_t round_trip(const std::vector<uint8_t>& block) {
    const auto n = static_cast<uint32_t>(block.size());
    std::vector<uint8_t> packed(entropy_compress_bound(n));
    const uint32_t r = entropy_compress(packed.data(), static_cast<uint32_t>(packed.size()), block.data(), n);
    EXPECT_FALSE(entropy_is_error(r)) << "n = " << n;
    if (r == 1) {
        for (uint8_t b : block) EXPECT_EQ(b, block[0]);
    }
    if (r < 2 || entropy_is_error(r)) return r;
    // A coded block must save at least two bytes, or the compressor has to report it as not coded.
    EXPECT_LE(r, n - 2);
    packed.resize(r);
    std::vector<uint8_t> back(n);
    EXPECT_EQ(entropy_decompress(back.data(), n, packed.data(), r), n);
    EXPECT_EQ(back, block);
    if (n > 0) {
        // With one byte of room too little the decoder must report the shortage rather than return
        // a shortened block.
        std::vector<uint8_t> short_dst(n - 1);
        EXPECT_EQ(entropy_decompress(short_dst.data(), n - 1, packed.data(), r), ERR_DST_TOO_SMALL);
    }
    return r;
}

TEST(EntropyRoundTrip, every_size_class_and_distribution) {
    std::mt19937 rng(2024);
    const uint32_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 31, 32, 33, 255, 256, 257, 1023, 1498, 1499, 1500, 1501,
                              1502, 1519, 4096, 4097, 8193, 20001, 49999, 50000};
    const Shape shapes[] = {Shape::uniform, Shape::dominant, Shape::geometric, Shape::few, Shape::all_values};
    uint32_t coded = 0;
    for (uint32_t n : sizes) {
        for (Shape shape : shapes) {
            for (int repeat = 0; repeat < 3; ++repeat) {
                SCOPED_TRACE(testing::Message() << "n = " << n << ", shape " << static_cast<int>(shape));
                // Adds 1 for a coded block and 0 otherwise. There are 27 sizes, 5 shapes and 3
                // repeats, 405 blocks in all, and more than 200 must be coded.
                coded += round_trip(make_block(rng, n, shape)) >= 2;
            }
        }
    }
    EXPECT_GT(coded, 200u) << "most blocks are worth coding";
}

TEST(EntropyRoundTrip, many_small_blocks_with_two_or_three_values) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 20000; ++trial) {
        const uint32_t n = 3 + rng() % 40;
        std::vector<uint8_t> block(n);
        const uint32_t values = 2 + rng() % 3;
        const uint32_t base = rng() % 254;
        // The base value dominates: with values = 2 a byte differs from it one time in four, with
        // values = 4 three times in sixteen. Sums above 255 wrap, which only picks another byte
        // value.
        for (auto& b : block) b = static_cast<uint8_t>(base + (rng() % values == 0 ? rng() % values : 0));
        round_trip(block);
        // round_trip reports through EXPECT and carries on, so the loop stops here at the first
        // bad trial and names it.
        if (testing::Test::HasFailure()) {
            ADD_FAILURE() << "trial " << trial;
            return;
        }
    }
}

TEST(EntropyRoundTrip, the_result_depends_only_on_the_block_not_on_spare_capacity) {
    std::mt19937 rng(8);
    const std::vector<uint8_t> block = make_block(rng, 5000, Shape::geometric);
    std::vector<uint8_t> roomy(entropy_compress_bound(5000));
    const uint32_t size = entropy_compress(roomy.data(), static_cast<uint32_t>(roomy.size()), block.data(), 5000);
    ASSERT_GE(size, 2u);
    for (uint32_t capacity : {size + 5, size + 100, 5000u, 100000u}) {
        std::vector<uint8_t> out(capacity);
        // The size has to match before the next line compares that many bytes.
        ASSERT_EQ(entropy_compress(out.data(), capacity, block.data(), 5000), size);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + size, roomy.begin()));
    }
}

// Damaged blocks: every byte changed three ways, then every truncation. The decoder must return
// an error or a size within the capacity; the sanitizers check that it stays inside both buffers.
TEST(EntropyRoundTrip, damaged_blocks_never_escape_their_buffers) {
    std::mt19937 rng(31);
    for (uint32_t n : {24u, 64u, 300u, 2000u}) {
        const std::vector<uint8_t> block = make_block(rng, n, n < 100 ? Shape::dominant : Shape::geometric);
        std::vector<uint8_t> packed(entropy_compress_bound(n));
        const uint32_t size = entropy_compress(packed.data(), static_cast<uint32_t>(packed.size()), block.data(), n);
        ASSERT_GE(size, 2u);
        packed.resize(size);
        std::vector<uint8_t> out(n + 16);
        const auto check = [&](const std::vector<uint8_t>& damaged) {
            // A fresh copy is allocated for the damaged length, so reading past a truncated block
            // leaves its allocation, where a sanitizer can see it.
            const std::vector<uint8_t> exact(damaged);
            // The capacity of n + 16 lets a damaged stream decode to more than the original length
            // without hitting the limit at once.
            for (uint32_t capacity : {n, n + 16}) {
                const uint32_t r = entropy_decompress(out.data(), capacity, exact.data(),
                                                      static_cast<uint32_t>(exact.size()));
                if (!entropy_is_error(r)) {
                    // A failed ASSERT leaves just this lambda; the loops that call it go on.
                    ASSERT_LE(r, capacity);
                }
            }
        };
        for (uint32_t i = 0; i < size; ++i) {
            for (int how = 0; how < 3; ++how) {
                std::vector<uint8_t> damaged(packed);
                // The three changes invert the byte, clear it, or flip its lowest bit: 0x0D
                // becomes 0xF2, 0x00 or 0x0C.
                damaged[i] = how == 0 ? static_cast<uint8_t>(~damaged[i]) : how == 1 ? 0 : damaged[i] ^ 1;
                check(damaged);
            }
        }
        // The first cut is 0, which hands the decoder an empty source.
        for (uint32_t cut = 0; cut < size; ++cut) check(std::vector<uint8_t>(packed.begin(), packed.begin() + cut));
    }
}

}  // namespace
