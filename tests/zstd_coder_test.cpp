// The zstd wrapper: blocks round trip through reused contexts and buffers, are the same bytes
// from a fresh context and a used one, and damage or a wrong size is refused, never restored.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coders/zstd_coder.hpp"

using namespace tilepress;
using namespace tilepress::detail;

namespace {

std::vector<uint8_t> text_bytes(size_t size, uint32_t seed) {
    const std::string words[] = {"tile ", "press ", "frame ", "chunk ", "zstd ", "bytes\n", "0123 "};
    std::vector<uint8_t> bytes;
    uint32_t state = seed;
    while (bytes.size() < size) {
        state = state * 1664525u + 1013904223u;
        const std::string& w = words[(state >> 24) % 7];
        bytes.insert(bytes.end(), w.begin(), w.end());
    }
    bytes.resize(size);
    return bytes;
}

std::vector<uint8_t> noise_bytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed;
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

std::vector<uint8_t> compress(ZstdContext& context, const ZstdSettings& settings, const std::vector<uint8_t>& input,
                              const std::vector<uint8_t>& prefix = {}) {
    Buffer<uint8_t> out;
    size_t written = 0;
    const Status s = zstd_compress(context, settings, input.data(), input.size(), out, written, prefix.data(),
                                   prefix.size());
    EXPECT_TRUE(s.ok) << s.message;
    return std::vector<uint8_t>(out.data, out.data + written);
}

Status restore(ZstdContext& context, const std::vector<uint8_t>& block, std::vector<uint8_t>& output,
               const std::vector<uint8_t>& prefix = {}) {
    return zstd_decompress(context, block.data(), block.size(), output.data(), output.size(), "blk", prefix.data(),
                           prefix.size());
}

}  // namespace

#if TILEPRESS_HAVE_ZSTD

TEST(ZstdCoder, RoundTripsEverySettingThroughOneReusedContext) {
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        ZstdSettings settings;
    };
    const Case cases[] = {
        {"empty", {}, {3, false, 0}},
        {"one byte", {0x41}, {1, false, 0}},
        {"text, fast", text_bytes(100000, 1), {1, false, 0}},
        {"text, long matching", text_bytes(300000, 2), {19, true, 24}},
        {"noise", noise_bytes(70000, 3), {3, false, 0}},
        {"negative level", text_bytes(5000, 4), {-5, false, 0}},
    };
    ZstdContext context;  // one context through every case, both ways, as a worker keeps it
    for (const Case& c : cases) {
        const std::vector<uint8_t> block = compress(context, c.settings, c.input);
        ASSERT_FALSE(block.empty()) << c.what;
        // A block starts without zstd's magic number: the frame around it says what it is.
        if (block.size() >= 4) {
            EXPECT_NE(0, std::memcmp(block.data(), "\x28\xb5\x2f\xfd", 4)) << c.what;
        }
        std::vector<uint8_t> output(c.input.size());
        const Status s = restore(context, block, output);
        ASSERT_TRUE(s.ok) << c.what << ": " << s.message;
        EXPECT_EQ(c.input, output) << c.what;
        // The same bytes from a fresh context: nothing carries over from earlier blocks.
        ZstdContext fresh;
        EXPECT_EQ(block, compress(fresh, c.settings, c.input)) << c.what;
    }
    // Text shrinks well and noise grows by little: the block overhead is a few bytes.
    EXPECT_LT(compress(context, {3, false, 0}, text_bytes(100000, 1)).size(), 40000u);
    EXPECT_LE(compress(context, {3, false, 0}, noise_bytes(70000, 3)).size(), 70000u + 16);
    EXPECT_LE(compress(context, {3, false, 0}, {'a'}).size(), 12u);
}

TEST(ZstdCoder, APrefixIsReferencedAndNeededToRestore) {
    const std::vector<uint8_t> earlier = noise_bytes(200000, 5);
    // The input repeats the prefix's tail: with the prefix it codes as a copy.
    const std::vector<uint8_t> input(earlier.end() - 150000, earlier.end());
    ZstdContext context;
    const std::vector<uint8_t> alone = compress(context, {3, false, 0}, input);
    const std::vector<uint8_t> linked = compress(context, {3, false, 0}, input, earlier);
    EXPECT_GT(alone.size(), 140000u);
    EXPECT_LT(linked.size(), 1000u);

    std::vector<uint8_t> output(input.size());
    ASSERT_TRUE(restore(context, linked, output, earlier).ok);
    EXPECT_EQ(input, output);
    // Without the prefix, or with another one, the block does not restore the input.
    std::vector<uint8_t> other = earlier;
    other[other.size() - 100000] ^= 1;
    for (const std::vector<uint8_t>& prefix : {std::vector<uint8_t>{}, other}) {
        std::vector<uint8_t> wrong(input.size());
        const Status s = restore(context, linked, wrong, prefix);
        EXPECT_TRUE(!s.ok || wrong != input) << prefix.size();
    }
}

TEST(ZstdCoder, RefusesDamageWrongSizesAndOversizedWindows) {
    const std::vector<uint8_t> input = text_bytes(50000, 6);
    ZstdContext context;
    const std::vector<uint8_t> block = compress(context, {3, false, 0}, input);
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
        size_t output_size;
    };
    std::vector<Case> cases = {
        {"cut short", std::vector<uint8_t>(block.begin(), block.end() - 1), input.size()},
        {"bytes after the block", block, input.size()},
        {"output too small", block, input.size() - 1},
        {"output too large", block, input.size() + 1},
        {"empty block", {}, input.size()},
    };
    cases[1].block.push_back(0);
    // Each byte of the block's start (the header and first block header) and a few later ones
    // flipped: refused, or at worst caught by the frame's checksum, never a crash.
    for (size_t at : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}}) {
        std::vector<uint8_t> damaged = block;
        damaged[at] ^= 0x80;
        cases.push_back({"header byte flipped", damaged, input.size()});
    }
    for (const Case& c : cases) {
        std::vector<uint8_t> output(c.output_size);
        const Status s = restore(context, c.block, output);
        if (std::string(c.what) == "header byte flipped") {
            EXPECT_TRUE(!s.ok || output != input) << c.what;
            continue;
        }
        EXPECT_FALSE(s.ok) << c.what;
        EXPECT_EQ(ErrorCode::frame_damaged, s.code) << c.what;
        EXPECT_NE(std::string::npos, s.message.find("blk")) << c.what;
    }
    // A block made by hand: no flags, the window's log2 in the descriptor (10 + exponent), one
    // last raw block of one byte. At our largest window it restores; above it, it is refused
    // before anything is reserved for the window.
    for (int log : {ZSTD_MAX_WINDOW_LOG, ZSTD_MAX_WINDOW_LOG + 1}) {
        const std::vector<uint8_t> made = {0x00, static_cast<uint8_t>((log - 10) << 3), 0x09, 0x00, 0x00, 'x'};
        std::vector<uint8_t> one(1);
        const Status s = restore(context, made, one);
        EXPECT_EQ(log <= ZSTD_MAX_WINDOW_LOG, s.ok) << log;
        if (s.ok) {
            EXPECT_EQ('x', one[0]);
        }
    }
    // The context is still sound after the failures.
    std::vector<uint8_t> again(input.size());
    ASSERT_TRUE(restore(context, block, again).ok);
    EXPECT_EQ(input, again);
}

#else

TEST(ZstdCoder, SaysClearlyThatTheBuildLacksZstd) {
    ZstdContext context;
    Buffer<uint8_t> out;
    size_t written = 1;
    const std::vector<uint8_t> input = text_bytes(100, 1);
    const Status s = zstd_compress(context, ZstdSettings{}, input.data(), input.size(), out, written);
    EXPECT_EQ(ErrorCode::coder_unavailable, s.code);
    EXPECT_EQ(0u, written);
    std::vector<uint8_t> output(10);
    const Status r = restore(context, input, output);
    EXPECT_EQ(ErrorCode::coder_unavailable, r.code);
    EXPECT_EQ("'blk' needs zstd, which this build lacks\n", r.message);
}

#endif
