// The bulk loops of the stream coder: the plain build of each and its BMI2 twin give the same
// bytes, states and reader positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "entropy/stream_loops.hpp"

using namespace tilepress::detail;

namespace {

// Starts a portable bulk loop and its BMI2 twin from identical states over the same input and
// compares what they leave behind. geometric_block draws a block, model_for turns it into coding
// tables, and the tests then fill in the loop state by hand, so the bulk loops run without the
// rest of the coder. The generators have fixed seeds, so a failure repeats. Both tests skip before
// calling a twin when the build or the CPU has no BMI2.
struct Model {
    std::vector<uint32_t> encoding;  // the encoding table
    std::vector<uint32_t> decoding;  // the decoding table
    uint32_t table_log = 0;
};

// The encoding and decoding tables for a block.
Model model_for(const std::vector<uint8_t>& block) {
    // The block must hold at least two different byte values. An empty one would give the downward
    // scan for the highest used value no count to stop at, and a single repeated value makes the
    // normalization return 0 instead of the table log.
    const auto n = static_cast<uint32_t>(block.size());
    uint32_t counts[256] = {};
    for (uint8_t b : block) ++counts[b];
    uint32_t max_symbol = 255;
    while (counts[max_symbol] == 0) --max_symbol;
    Model m;
    m.table_log = entropy_optimal_table_log(ENTROPY_MAX_TABLE_LOG, n, max_symbol);
    int16_t normalized[256];
    EXPECT_EQ(entropy_normalize_counts(normalized, m.table_log, counts, n, max_symbol), m.table_log);
    m.encoding.resize(entropy_encoding_table_words(m.table_log, max_symbol));
    std::vector<uint8_t> scratch(4096);
    EXPECT_EQ(entropy_build_encoding_table(m.encoding.data(), normalized, max_symbol, m.table_log, scratch.data(),
                                           scratch.size()),
              0u);
    m.decoding.resize(ENTROPY_DECODING_TABLE_WORDS);
    EXPECT_EQ(entropy_build_decoding_table(m.decoding.data(), normalized, max_symbol, m.table_log), 0u);
    return m;
}

std::vector<uint8_t> geometric_block(std::mt19937& rng, uint32_t n, double p) {
    std::geometric_distribution<int> g(p);
    std::vector<uint8_t> block(n);
    // Clamping before the cast gathers large draws at 255, where a bare cast would wrap 256 to 0.
    // A small p spreads the values (mean 99 at p = 0.01); p = 0.9 makes about nine bytes in ten 0.
    for (auto& b : block) b = static_cast<uint8_t>(std::min(g(rng), 255));
    return block;
}

TEST(EntropyLoops, encoder_twins_give_the_same_bytes_and_states) {
    if (!entropy_bmi2_available()) GTEST_SKIP() << "no BMI2 twins in this build or on this CPU";
    std::mt19937 rng(3);
    for (double p : {0.9, 0.3, 0.05, 0.01}) {
        const std::vector<uint8_t> block = geometric_block(rng, 4000, p);
        const Model m = model_for(block);
        const uint32_t* table = m.encoding.data();
        const uint16_t* next_states = entropy_next_states(table);
        const SymbolEncoding* encodings = entropy_symbol_encodings(table);
        SymbolRow rows[256];
        for (uint32_t s = 0; s <= (table[0] >> 16); ++s) {
            // The row is a byte address, hence the factor 2 for 16-bit entries. The sum is done on
            // integers with a signed offset, so a negative offset never forms a pointer before the
            // table.
            rows[s].row = reinterpret_cast<uintptr_t>(next_states) + 2 * static_cast<intptr_t>(encodings[s].state_offset);
            rows[s].bit_bias = encodings[s].bit_bias;
        }
        const uint32_t size = 1u << m.table_log;
        for (uint32_t pending : {0u, 3u, 7u}) {
            SCOPED_TRACE(testing::Message() << "p " << p << " pending " << pending);
            // Both buffers start as 0x55, so comparing them whole also shows stray bytes that one
            // twin writes past its cursor and the other does not.
            std::vector<uint8_t> out_plain(8000, 0x55), out_twin(8000, 0x55);
            EncoderBulk plain;
            plain.container = (uint64_t{1} << pending) - 1;
            plain.pending = pending;
            // Encoder states start in [size, 2 * size), for table log 11 from 2048 to 4095, while
            // the decoder test below starts its states in [0, size).
            plain.value1 = size + rng() % size;
            plain.value2 = size + rng() % size;
            EncoderBulk twin = plain;
            plain.cursor = out_plain.data();
            twin.cursor = out_twin.data();
            encode_rounds(plain, block.data() + block.size(), 1000, rows);
            encode_rounds_bmi2(twin, block.data() + block.size(), 1000, rows);
            EXPECT_EQ(out_plain, out_twin);
            EXPECT_EQ(plain.cursor - out_plain.data(), twin.cursor - out_twin.data());
            // Rules out two loops that agree because neither did any work.
            EXPECT_GT(plain.cursor - out_plain.data(), 100);
            EXPECT_EQ(plain.container, twin.container);
            EXPECT_EQ(plain.pending, twin.pending);
            EXPECT_EQ(plain.value1, twin.value1);
            EXPECT_EQ(plain.value2, twin.value2);
        }
    }
}

TEST(EntropyLoops, decoder_twins_read_the_same_bits_into_the_same_bytes) {
    if (!entropy_bmi2_available()) GTEST_SKIP() << "no BMI2 twins in this build or on this CPU";
    std::mt19937 rng(4);
    for (double p : {0.9, 0.3, 0.05, 0.6}) {
        const std::vector<uint8_t> block = geometric_block(rng, 3000, p);
        const Model m = model_for(block);
        const bool fast = (m.decoding[0] >> 16) != 0;
        // Any bytes make a stream to the loops: random ones, read with this block's table.
        std::vector<uint8_t> stream(1500);
        for (auto& b : stream) b = static_cast<uint8_t>(rng());
        // The small rooms make the loops stop for lack of output space, the largest one at the
        // start of the 1500-byte stream.
        for (uint32_t room : {3u, 4u, 64u, 100000u}) {
            SCOPED_TRACE(testing::Message() << "p " << p << " fast " << fast << " room " << room);
            DecoderBulk plain;
            // Loads the last 8 of the 1500 bytes, offsets 1492 to 1499, so next is 1484, the
            // offset of the 8 bytes before them. The stream is read from its end towards its
            // start.
            std::memcpy(&plain.bits, stream.data() + stream.size() - 8, 8);
            plain.valid = 60;
            plain.next = static_cast<int64_t>(stream.size()) - 16;
            plain.state1 = rng() % (1u << m.table_log);
            plain.state2 = rng() % (1u << m.table_log);
            DecoderBulk twin = plain;
            std::vector<uint8_t> out_plain(room, 0x55), out_twin(room, 0x55);
            const uint32_t* cells = m.decoding.data() + 1;
            const uint8_t* shifts = decoding_shifts(m.decoding.data());
            uint8_t* end_plain =
                decode_rounds(plain, out_plain.data(), out_plain.data() + room, stream.data(), cells, shifts);
            uint8_t* end_twin =
                decode_rounds_bmi2(twin, out_twin.data(), out_twin.data() + room, stream.data(), cells, shifts);
            EXPECT_EQ(end_plain - out_plain.data(), end_twin - out_twin.data());
            EXPECT_EQ(out_plain, out_twin);
            EXPECT_EQ(plain.bits, twin.bits);
            EXPECT_EQ(plain.valid, twin.valid);
            EXPECT_EQ(plain.next, twin.next);
            EXPECT_EQ(plain.state1, twin.state1);
            EXPECT_EQ(plain.state2, twin.state2);
            if (room >= 100000) {
                EXPECT_LT(plain.next, 0) << "the loop ran to the start of the stream";
            }
        }
    }
}

}  // namespace
