// Table reuse across a sequence of blocks: the cached coder and decoder against the plain ones,
// call by call, on sequences that repeat, permute, alternate, cycle through more tables than the
// record keeps, and damage blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "entropy/entropy.hpp"

using namespace tilepress::detail;

namespace {

using Block = std::vector<uint8_t>;

// n bytes of a two-sided geometric distribution around zero, zigzag mapped (residual-like).
Block residual_block(std::mt19937& rng, uint32_t n, double p) {
    std::geometric_distribution<int> g(p);
    Block b(n);
    for (auto& v : b) {
        const int m = std::min(g(rng), 120);
        v = static_cast<uint8_t>(m == 0 ? 0 : (rng() & 1) ? 2 * m - 1 : 2 * m);
    }
    return b;
}

Block shuffled(Block b, std::mt19937& rng) {
    std::shuffle(b.begin(), b.end(), rng);  // the same counts, hence the same header
    return b;
}

struct Sequence {
    std::string name;
    std::vector<Block> blocks;
};

std::vector<Sequence> sequences() {
    std::mt19937 rng(11);
    const Block a = residual_block(rng, 10240, 0.3);
    const Block b = residual_block(rng, 10240, 0.7);
    const Block small = residual_block(rng, 300, 0.5);
    Block skewed(10240, 0);
    for (uint32_t i = 0; i < skewed.size(); i += 7) skewed[i] = static_cast<uint8_t>(1 + i % 5);
    Block nearly_a = a;
    nearly_a[100] = nearly_a[100] == 0 ? 1 : 0;  // one count moves: maybe the same header, maybe not
    Block high_values_swapped = a;  // the counts of 21 and 24 exchanged: headers with a common start
    for (auto& v : high_values_swapped)
        if (v == 21 || v == 24) v = v == 21 ? 24 : 21;
    Block doubled = a;
    doubled.insert(doubled.end(), a.begin(), a.end());  // the same shares of a larger block
    return {
        {"same_block_again", {a, a, a}},
        {"same_counts_other_order", {a, shuffled(a, rng), shuffled(a, rng), skewed, shuffled(skewed, rng)}},
        {"alternating", {a, b, a, b, small, a, small}},
        {"three_tables_in_turn", {a, b, skewed, a, b, skewed, skewed, b, a}},
        {"nearly_the_same", {a, nearly_a, a, nearly_a}},
        {"differs_only_in_high_values", {a, high_values_swapped, a, high_values_swapped}},
        {"same_shares_other_size", {a, doubled, a}},
        {"runs_and_flat_blocks_between",
         {a, Block(5000, 3), shuffled(a, rng), Block{1, 2, 3, 4}, shuffled(a, rng), Block(2, 9), a}},
    };
}

// Every block coded through one cache gives the plain coder's result and bytes, with ample room
// and with capacities around the header and the whole block (where the room decides the result).
TEST(EntropyCache, cached_coding_gives_the_plain_results_and_bytes) {
    auto cache = std::make_unique<EntropyEncodeCache>();
    for (const Sequence& seq : sequences()) {
        SCOPED_TRACE(seq.name);
        for (size_t i = 0; i < seq.blocks.size(); ++i) {
            const Block& block = seq.blocks[i];
            const auto n = static_cast<uint32_t>(block.size());
            Block plain(entropy_compress_bound(n));
            const uint32_t full = entropy_compress(plain.data(), static_cast<uint32_t>(plain.size()), block.data(), n);
            std::vector<uint32_t> capacities = {0, 1, 2, 5, 40, entropy_compress_bound(n)};
            if (full >= 2 && !entropy_is_error(full)) {
                for (uint32_t d : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) capacities.push_back(full + d);
            }
            for (uint32_t capacity : capacities) {
                SCOPED_TRACE(testing::Message() << "block " << i << " capacity " << capacity);
                // The same block again through the cache: first to fill it, then to reuse it.
                for (int pass = 0; pass < 2; ++pass) {
                    Block expected(capacity + 8, 0x5A), got(capacity + 8, 0x5A);
                    const uint32_t r = entropy_compress(expected.data(), capacity, block.data(), n);
                    const uint32_t rc = entropy_compress_cached(got.data(), capacity, block.data(), n, *cache);
                    ASSERT_EQ(rc, r);
                    if (r >= 2 && !entropy_is_error(r)) {
                        EXPECT_TRUE(std::equal(got.begin(), got.begin() + r, expected.begin()));
                    }
                    EXPECT_TRUE(std::all_of(got.begin() + capacity, got.end(), [](uint8_t v) { return v == 0x5A; }))
                        << "stored past the capacity";
                }
            }
        }
    }
}

// Every coded block of a sequence decoded through one cache gives the plain decoder's result and
// bytes, also when blocks in between are cut short or damaged (so that a header is read, kept,
// refused or met again with a different stream behind it).
TEST(EntropyCache, cached_decoding_gives_the_plain_results_and_bytes) {
    std::mt19937 rng(5);
    for (const Sequence& seq : sequences()) {
        SCOPED_TRACE(seq.name);
        std::vector<Block> coded;
        for (const Block& block : seq.blocks) {
            Block out(entropy_compress_bound(static_cast<uint32_t>(block.size())));
            const uint32_t r = entropy_compress(out.data(), static_cast<uint32_t>(out.size()), block.data(),
                                                static_cast<uint32_t>(block.size()));
            if (r < 2 || entropy_is_error(r)) continue;
            out.resize(r);
            coded.push_back(out);
            Block cut = out;
            cut.resize(std::max<size_t>(1, out.size() / 40));  // possibly only part of the header
            coded.push_back(cut);
            Block flipped = out;
            flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            coded.push_back(flipped);
            coded.push_back(out);
        }
        ASSERT_FALSE(coded.empty());
        auto cache = std::make_unique<EntropyDecodeCache>();
        for (size_t i = 0; i < coded.size(); ++i) {
            const Block& block = coded[i];
            for (uint32_t capacity : {20480u, 10240u, 100u}) {
                SCOPED_TRACE(testing::Message() << "block " << i << " capacity " << capacity);
                Block expected(capacity), got(capacity);
                const uint32_t r = entropy_decompress(expected.data(), capacity, block.data(),
                                                      static_cast<uint32_t>(block.size()));
                const uint32_t rc = entropy_decompress_cached(got.data(), capacity, block.data(),
                                                              static_cast<uint32_t>(block.size()), *cache);
                ASSERT_EQ(rc, r);
                if (!entropy_is_error(r)) {
                    EXPECT_TRUE(std::equal(got.begin(), got.begin() + r, expected.begin()));
                }
            }
        }
    }
}

// Pairs of blocks decoded side by side through one cache give what two plain calls give, for
// pairs of equal, different, cut and damaged blocks, tiny streams and tight destinations.
TEST(EntropyCache, pairs_decode_as_two_plain_calls) {
    std::mt19937 rng(21);
    std::vector<Block> coded;
    for (const Sequence& seq : sequences()) {
        for (const Block& block : seq.blocks) {
            Block out(entropy_compress_bound(static_cast<uint32_t>(block.size())));
            const uint32_t r = entropy_compress(out.data(), static_cast<uint32_t>(out.size()), block.data(),
                                                static_cast<uint32_t>(block.size()));
            if (r < 2 || entropy_is_error(r)) continue;
            out.resize(r);
            coded.push_back(out);
            Block cut = out;
            cut.resize(out.size() - rng() % (out.size() / 2 + 1));
            coded.push_back(cut);
            Block flipped = out;
            flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            coded.push_back(flipped);
        }
    }
    const Block tiny = {0x50, 0x7B, 0x99, 0xB5, 0x16};  // a header and a stream of 3 bytes
    coded.push_back(tiny);
    auto cache = std::make_unique<EntropyDecodeCache>();
    uint32_t decoded_pairs = 0;
    for (int trial = 0; trial < 600; ++trial) {
        const Block& a = coded[rng() % coded.size()];
        const Block& b = trial % 5 == 0 ? a : coded[rng() % coded.size()];
        const uint32_t capacity_a = trial % 7 == 0 ? static_cast<uint32_t>(rng() % 12000) : 20480;
        const uint32_t capacity_b = trial % 11 == 0 ? static_cast<uint32_t>(rng() % 12000) : 20480;
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        Block plain_a(capacity_a), plain_b(capacity_b), got_a(capacity_a), got_b(capacity_b);
        const uint32_t ra = entropy_decompress(plain_a.data(), capacity_a, a.data(), static_cast<uint32_t>(a.size()));
        const uint32_t rb = entropy_decompress(plain_b.data(), capacity_b, b.data(), static_cast<uint32_t>(b.size()));
        const EntropyBlockJob jobs[2] = {{got_a.data(), capacity_a, a.data(), static_cast<uint32_t>(a.size())},
                                         {got_b.data(), capacity_b, b.data(), static_cast<uint32_t>(b.size())}};
        uint32_t results[2] = {0, 0};
        entropy_decompress_pair_cached(jobs, *cache, results);
        ASSERT_EQ(results[0], ra);
        ASSERT_EQ(results[1], rb);
        if (!entropy_is_error(ra)) {
            EXPECT_TRUE(std::equal(plain_a.begin(), plain_a.begin() + ra, got_a.begin()));
        }
        if (!entropy_is_error(rb)) {
            EXPECT_TRUE(std::equal(plain_b.begin(), plain_b.begin() + rb, got_b.begin()));
        }
        decoded_pairs += !entropy_is_error(ra) && !entropy_is_error(rb) && ra > 1000 && rb > 1000 ? 1 : 0;
    }
    EXPECT_GT(decoded_pairs, 100u) << "most pairs must run the side-by-side loop";
}

// A kept header is met again in a block too short to hold it, or as the start of a longer,
// different header: both must be read as the plain decoder reads them.
TEST(EntropyCache, a_kept_header_is_only_reused_for_a_block_that_holds_all_of_it) {
    std::mt19937 rng(9);
    const Block block = residual_block(rng, 4000, 0.4);
    Block coded(entropy_compress_bound(4000));
    const uint32_t size = entropy_compress(coded.data(), static_cast<uint32_t>(coded.size()), block.data(), 4000);
    ASSERT_GE(size, 2u);
    ASSERT_FALSE(entropy_is_error(size));
    coded.resize(size);
    auto cache = std::make_unique<EntropyDecodeCache>();
    Block out(8000);
    ASSERT_EQ(entropy_decompress_cached(out.data(), 8000, coded.data(), size, *cache), 4000u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), out.begin()));
    for (uint32_t cut = 0; cut < 8 && cut < size; ++cut) {
        SCOPED_TRACE(testing::Message() << "first " << cut << " bytes");
        Block expected(8000), got(8000);
        const uint32_t r = entropy_decompress(expected.data(), 8000, coded.data(), cut);
        EXPECT_EQ(entropy_decompress_cached(got.data(), 8000, coded.data(), cut, *cache), r);
    }
    // The full block once more: the cache still answers after the refusals.
    ASSERT_EQ(entropy_decompress_cached(out.data(), 8000, coded.data(), size, *cache), 4000u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), out.begin()));
    entropy_decode_cache_clear(*cache);
    ASSERT_EQ(entropy_decompress_cached(out.data(), 8000, coded.data(), size, *cache), 4000u);
}

}  // namespace
