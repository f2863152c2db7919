// Side-information bit stream: packing into 16-bit little-endian words and reading back.
#include <gtest/gtest.h>

#include <vector>

#include "image/bit_stream16.hpp"

using namespace tilepress::detail;

namespace {

// The value must fit in its bit count, because the test expects exactly this value back and higher
// bits could not survive the trip.
struct Field {
    uint32_t value;
    uint32_t bits;
};

struct StreamCase {
    const char* name;
    std::vector<Field> fields;
    std::vector<uint8_t> bytes;  // the stream after flush
};

// Fields fill each word from its lowest bit up. The 26-bit 0x2ABCD goes as its top 10 bits (2),
// then 0xABCD: the first word is 2 | 0x0D << 10 = 0x3402, the second 0xABCD >> 6 = 0x02AF, giving
// 02 34 AF 02.
const StreamCase kStreamCases[] = {
    {"three_flags", {{1, 1}, {0, 1}, {1, 1}}, {0x05, 0x00}},
    {"split_26_bit_field_high_part_first", {{0x2ABCD, 26}}, {0x02, 0x34, 0xAF, 0x02}},
    {"field_across_a_word_boundary", {{0x3FF, 10}, {0x1ABC, 13}}, {0xFF, 0xF3, 0x6A, 0x00}},
    {"fifteen_bits_stay_whole", {{1, 1}, {0x7ABC, 15}}, {0x79, 0xF5}},
    {"exactly_one_word", {{0xBEEF, 16}}, {0xEF, 0xBE}},
    {"nothing", {}, {}},
    {"thirty_two_bits", {{0xDEADBEEF, 32}, {1, 1}}, {0xAD, 0xDE, 0xEF, 0xBE, 0x01, 0x00}},
};

class BitStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(BitStream, writes_the_words_and_reads_the_fields_back) {
    const StreamCase& t = GetParam();
    uint16_t buffer[8] = {};
    BitWriter16 writer;
    writer.attach(buffer);
    for (const Field& f : t.fields) writer.put_bits(f.value, f.bits);
    writer.flush();
    ASSERT_EQ(writer.byte_size(), t.bytes.size());
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + t.bytes.size()), t.bytes);

    BitReader16 reader;
    // The reader's length is in words, hence the halving. The stream stores no widths, so the
    // fields must be read with the same widths in the same order.
    reader.attach(buffer, writer.byte_size() / 2);
    for (const Field& f : t.fields) EXPECT_EQ(reader.get_bits(f.bits), f.value);
    EXPECT_FALSE(reader.overrun);
    EXPECT_EQ(reader.cursor - reader.first_word, writer.cursor - writer.first_word) << "every word fetched, no more";
}

INSTANTIATE_TEST_SUITE_P(Fields, BitStream, ::testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BitStream, flush_emits_nothing_without_pending_bits) {
    uint16_t buffer[4] = {0x1111, 0x2222, 0x3333, 0x4444};
    BitWriter16 writer;
    writer.attach(buffer);
    writer.flush();
    EXPECT_EQ(writer.byte_size(), 0u);
    writer.put_bits16(0xFFFF, 16);  // fills a word exactly
    writer.flush();
    EXPECT_EQ(writer.byte_size(), 2u);
    writer.reset();
    writer.flush();
    EXPECT_EQ(writer.byte_size(), 0u);
    EXPECT_EQ(buffer[1], 0x2222) << "nothing written past the emitted words";
}

TEST(BitStream, byte_size_counts_whole_words) {
    uint16_t buffer[4] = {};
    BitWriter16 writer;
    writer.attach(buffer);
    // 23 bits take one full word and 7 bits of a second, which flush pads to a whole word.
    writer.put_bits(0x7FFFFF, 23);
    writer.flush();
    EXPECT_EQ(writer.byte_size(), 4u);
}

TEST(BitStream, reset_starts_the_stream_over) {
    uint16_t buffer[4] = {};
    BitWriter16 writer;
    writer.attach(buffer);
    writer.put_bits16(0x1FF, 9);
    writer.put_bits16(0x7F, 7);
    // The first two fields fill a word and this bit stays pending, so reset has both an emitted
    // word and a leftover bit to drop. A surviving bit would make the first byte 1 | 2 << 1 = 5
    // instead of 2.
    writer.put_bits16(1, 1);
    writer.reset();
    writer.put_bits16(2, 2);
    writer.flush();
    EXPECT_EQ(writer.byte_size(), 2u);
    // The buffer holds little-endian words whatever the host's byte order.
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
    EXPECT_EQ(bytes[0], 2);
    EXPECT_EQ(bytes[1], 0);
}

TEST(BitStream, reading_past_the_end_gives_zeros_and_sets_overrun) {
    const uint16_t buffer[2] = {0xFFFF, 0x1234};
    BitReader16 reader;
    reader.attach(buffer, 1);
    EXPECT_EQ(reader.get_bits16(12), 0xFFFu);
    EXPECT_FALSE(reader.overrun);
    EXPECT_EQ(reader.get_bits16(4), 0xFu);
    EXPECT_FALSE(reader.overrun) << "the last word is used up exactly";
    EXPECT_EQ(reader.get_bits16(1), 0u);
    EXPECT_TRUE(reader.overrun);
    // The lowest bit of 0x1234 is 0, so the value read above would be 0 even if that word had been
    // fetched; the cursor settles it.
    EXPECT_EQ(reader.cursor, buffer + 1) << "the word after the stream is never read";
}

}  // namespace
