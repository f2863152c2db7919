// Entropy decoder: the worked block, every error code, the stream's end cases and large tables.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "entropy/entropy_internal.hpp"
#include "entropy_test_support.hpp"

using namespace tilepress::detail;

using entropy_test::concat;
using entropy_test::hex;
using entropy_test::pack_bits;

namespace {

const std::vector<uint8_t> kNineBytes = {0x06, 0x00, 0x06, 0x06, 0x05, 0x00, 0x06, 0x06, 0x06};
const std::vector<uint8_t> kWorkedBlock = hex("B0 62 E0 03 E8 01 26");

// Decodes into a buffer of exactly `capacity` bytes; the result and the bytes written.
std::pair<uint32_t, std::vector<uint8_t>> decode(const std::vector<uint8_t>& block, uint32_t capacity) {
    std::vector<uint8_t> exact_block(block);
    std::vector<uint8_t> out(capacity);
    const uint32_t r = entropy_decompress(out.data(), capacity, exact_block.data(),
                                          static_cast<uint32_t>(exact_block.size()));
    if (!entropy_is_error(r)) out.resize(r);
    return {r, out};
}

TEST(EntropyDecoder, decodes_the_worked_block_and_needs_room_for_all_nine_bytes) {
    for (uint32_t capacity : {9u, 10u, 100u}) {
        const auto [r, out] = decode(kWorkedBlock, capacity);
        ASSERT_EQ(r, 9u);
        EXPECT_EQ(out, kNineBytes);
    }
    for (uint32_t capacity = 0; capacity < 9; ++capacity)
        EXPECT_EQ(decode(kWorkedBlock, capacity).first, ERR_DST_TOO_SMALL) << "capacity " << capacity;
}

TEST(EntropyDecoder, builds_the_worked_coding_table) {
    int16_t normalized[256] = {10, 0, 0, 0, 0, -1, 21};
    std::vector<uint32_t> table(ENTROPY_DECODING_TABLE_WORDS);
    ASSERT_EQ(entropy_build_decoding_table(table.data(), normalized, 6, 5), 0u);
    EXPECT_EQ(table[0], 5u) << "symbol 6 holds 21 of 32 cells, some of which read no bits: fast flag clear";
    struct Cell { uint32_t u, symbol, bits, base; };
    const Cell cells[] = {
        {31, 5, 5, 0},  {0, 0, 2, 8},   {1, 0, 2, 12},  {5, 0, 2, 16},  {10, 0, 2, 20}, {14, 0, 2, 24},
        {15, 0, 2, 28}, {19, 0, 1, 0},  {23, 0, 1, 2},  {24, 0, 1, 4},  {28, 0, 1, 6},  {2, 6, 1, 10},
        {3, 6, 1, 12},  {4, 6, 1, 14},  {6, 6, 1, 16},  {7, 6, 1, 18},  {8, 6, 1, 20},  {9, 6, 1, 22},
        {11, 6, 1, 24}, {12, 6, 1, 26}, {13, 6, 1, 28}, {16, 6, 1, 30}, {17, 6, 0, 0},  {18, 6, 0, 1},
        {20, 6, 0, 2},  {21, 6, 0, 3},  {22, 6, 0, 4},  {25, 6, 0, 5},  {26, 6, 0, 6},  {27, 6, 0, 7},
        {29, 6, 0, 8},  {30, 6, 0, 9},
    };
    for (const Cell& c : cells) {
        SCOPED_TRACE(testing::Message() << "cell " << c.u);
        const uint32_t cell = table[1 + c.u];
        EXPECT_EQ(decoding_cell_symbol(cell), c.symbol);
        EXPECT_EQ(decoding_cell_bits(cell), c.bits);
        EXPECT_EQ(decoding_cell_base(cell), c.base);
        EXPECT_EQ(decoding_shifts(table.data())[c.u], 63 - c.bits);
    }
}

TEST(EntropyDecoder, table_builder_checks) {
    std::vector<uint32_t> table(ENTROPY_DECODING_TABLE_WORDS);
    int16_t normalized[256] = {20, 10};  // 30 of 32 cells: the spread does not close
    EXPECT_EQ(entropy_build_decoding_table(table.data(), normalized, 1, 5), ERR_GENERIC);
    EXPECT_EQ(entropy_build_decoding_table(table.data(), normalized, 256, 5), ERR_MAX_SYMBOL_TOO_LARGE);
    EXPECT_EQ(entropy_build_decoding_table(table.data(), normalized, 1, 13), ERR_TABLE_LOG_TOO_LARGE);
    int16_t half[256] = {16, 16};
    ASSERT_EQ(entropy_build_decoding_table(table.data(), half, 1, 5), 0u);
    EXPECT_EQ(table[0] >> 16, 0u) << "a count of T/2 clears the fast flag";
}

// A header whose table log field is `field` (L = field + 5): symbol 0 takes T - 1 cells, symbol 1
// the last one. Fields: v0 = T coded as v0 + M = 2T + (T - 2) ... = 2^(L+1) - 2 in L + 1 bits, then
// R = 2, P = 2: v1 = 2 coded as 3 in 2 bits.
std::vector<uint8_t> two_symbol_header(uint32_t field) {
    const uint32_t log = field + 5;
    return pack_bits({{field, 4}, {(1u << (log + 1)) - 2, log + 1}, {3, 2}});
}

TEST(EntropyDecoder, error_codes) {
    // Symbol 0 zero, then a zero run of 255 (ten groups of 24, five fields of 3, a field of 0).
    std::vector<std::pair<uint32_t, uint32_t>> to_256 = {{0, 4}, {1, 5}};
    for (int i = 0; i < 10; ++i) to_256.push_back({0xFFFF, 16});
    for (int i = 0; i < 5; ++i) to_256.push_back({3, 2});
    to_256.push_back({0, 2});
    // The same run one shorter reaches symbol 255, which gets one cell: R stays above 1.
    std::vector<std::pair<uint32_t, uint32_t>> short_sum = to_256;
    short_sum[short_sum.size() - 2] = {2, 2};
    short_sum.back() = {2, 5};
    const std::vector<uint8_t> stream = hex("55 55 55 01");
    struct Case { const char* name; std::vector<uint8_t> block; uint32_t code; };
    const Case cases[] = {
        {"empty_block", {}, ERR_CORRUPT},
        {"header_cut_short", hex("B0 62"), ERR_CORRUPT},
        {"header_cut_at_three_bytes", hex("B0 62 E0"), ERR_CORRUPT},
        {"header_without_stream", hex("B0 62 E0 03"), ERR_SRC_SIZE},
        {"short_stream_without_end_mark", hex("B0 62 E0 03 00"), ERR_CORRUPT},
        {"stream_without_end_mark", hex("B0 62 E0 03 00 00 00 00"), ERR_GENERIC},
        {"counts_do_not_add_up", concat(pack_bits(short_sum), stream), ERR_CORRUPT},
        {"zero_run_past_255", concat(pack_bits(to_256), stream), ERR_MAX_SYMBOL_TOO_SMALL},
        {"table_log_field_8", concat(two_symbol_header(8), stream), ERR_TABLE_LOG_TOO_LARGE},
        {"table_log_field_10", concat(two_symbol_header(10), stream), ERR_TABLE_LOG_TOO_LARGE},
        {"table_log_field_11", hex("0B 00 00 00 01"), ERR_TABLE_LOG_TOO_LARGE},
        {"table_log_field_15_one_byte", hex("0F"), ERR_TABLE_LOG_TOO_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.block, 1000).first, c.code);
    }
}

TEST(EntropyDecoder, a_stream_too_short_for_both_states_gives_two_bytes) {
    for (const char* last : {"01", "80"}) {
        SCOPED_TRACE(last);
        const auto [r, out] = decode(concat(hex("B0 62 E0 03"), hex(last)), 100);
        EXPECT_EQ(r, 2u);
    }
}

TEST(EntropyDecoder, one_symbol_owning_every_cell_fills_the_destination) {
    // L = 5, symbol 0 with count 32: v = 33 >= P, coded as 33 + 30 = 63 in 6 bits.
    const std::vector<uint8_t> header = pack_bits({{0, 4}, {63, 6}});
    ASSERT_EQ(header, hex("F0 03"));
    for (uint32_t capacity : {0u, 1u, 7u, 1000u})
        EXPECT_EQ(decode(concat(header, hex("FF FF FF FF")), capacity).first, ERR_DST_TOO_SMALL);
    // The same at the top of the alphabet: zero run of 254 (ten groups, four 3s, a 2) to symbol 255.
    std::vector<std::pair<uint32_t, uint32_t>> top = {{0, 4}, {1, 5}};
    for (int i = 0; i < 10; ++i) top.push_back({0xFFFF, 16});
    for (int i = 0; i < 4; ++i) top.push_back({3, 2});
    top.push_back({2, 2});
    top.push_back({63, 6});
    EXPECT_EQ(decode(concat(pack_bits(top), hex("FF FF FF FF")), 64).first, ERR_DST_TOO_SMALL);
}

TEST(EntropyDecoder, table_log_12_blocks_decode) {
    // The encoder writes L = 12 only when asked for it; the decoder accepts it.
    std::mt19937 rng(12);
    alignas(4) uint8_t workspace[ENTROPY_COMPRESS_WORKSPACE];
    for (uint32_t n : {20000u, 50000u}) {
        std::vector<uint8_t> block(n);
        for (auto& b : block) b = static_cast<uint8_t>(rng() % 7 == 0 ? rng() : rng() % 20);
        std::vector<uint8_t> packed(entropy_compress_bound(n));
        const uint32_t size = entropy_compress_with_workspace(packed.data(), static_cast<uint32_t>(packed.size()),
                                                              block.data(), n, 255, 12, workspace, sizeof workspace);
        ASSERT_GE(size, 2u);
        ASSERT_FALSE(entropy_is_error(size));
        ASSERT_EQ(packed[0] & 0xF, 7) << "table log 12";
        packed.resize(size);
        const auto [r, out] = decode(packed, n);
        ASSERT_EQ(r, n);
        EXPECT_EQ(out, block);
        std::vector<uint32_t> small_table(ENTROPY_DECODING_TABLE_WORDS);
        std::vector<uint8_t> dst(n);
        EXPECT_EQ(entropy_decompress_with_table(dst.data(), n, packed.data(), size, small_table.data(), 11),
                  ERR_TABLE_LOG_TOO_LARGE);
    }
    // A header at L = 12 read from its own bits (field 7).
    const std::vector<uint8_t> header = two_symbol_header(7);
    int16_t normalized[256];
    uint32_t max_symbol = 255, table_log = 0;
    ASSERT_EQ(entropy_read_header(normalized, max_symbol, table_log, header.data(), 3), 3u);
    EXPECT_EQ(table_log, 12u);
    EXPECT_EQ(max_symbol, 1u);
    EXPECT_EQ(normalized[0], 4095);
    EXPECT_EQ(normalized[1], 1);
}

TEST(EntropyDecoder, fast_and_masked_reads_agree_within_the_stream) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 200; ++trial) {
        uint8_t bytes[16];
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        bytes[15] |= 1;
        BitReaderBackward a, b;
        ASSERT_EQ(bit_reader_init(a, bytes, 16), 16u);
        ASSERT_EQ(bit_reader_init(b, bytes, 16), 16u);
        for (;;) {
            const uint32_t k = 1 + rng() % 12;
            if (a.consumed + k > 32) break;
            ASSERT_EQ(bit_reader_read(a, k), bit_reader_read_fast(b, k));
            ASSERT_EQ(bit_reader_reload(a), bit_reader_reload(b));
            if (a.position == a.start) break;
        }
    }
}

TEST(EntropyDecoder, backward_reader_reload_statuses) {
    const uint8_t two[2] = {0xAB, 0x01};  // the last byte is only the end mark: 8 data bits
    BitReaderBackward r;
    ASSERT_EQ(bit_reader_init(r, two, 2), 2u);
    EXPECT_EQ(r.consumed, 8u + 16u) << "the mark's byte and the two missing high bytes";
    EXPECT_EQ(bit_reader_reload(r), BIT_READER_END_OF_BUFFER);
    EXPECT_EQ(bit_reader_read(r, 1), 1u);  // the top bit of 0xAB
    EXPECT_EQ(bit_reader_read(r, 7), 0x2Bu);
    EXPECT_EQ(bit_reader_reload(r), BIT_READER_COMPLETED);
    (void)bit_reader_read(r, 1);
    EXPECT_EQ(bit_reader_reload(r), BIT_READER_OVERFLOW);

    const uint8_t six[6] = {1, 2, 3, 4, 5, 0x80};
    ASSERT_EQ(bit_reader_init(r, six, 6), 6u);
    EXPECT_EQ(r.consumed, 1u);
    (void)bit_reader_read(r, 23);
    EXPECT_EQ(bit_reader_reload(r), BIT_READER_END_OF_BUFFER) << "a move of 3 bytes cut to 2 at the start";
    EXPECT_EQ(r.position, six);
    EXPECT_EQ(r.consumed, 8u);
}

}  // namespace

namespace {

// The fast stream decoder against the step-by-step 32-bit reader, on valid and damaged streams:
// the same result and the same bytes, whatever the input.
TEST(EntropyDecoder, fast_stream_decoder_matches_the_exact_reader) {
    std::mt19937 rng(77);
    int16_t normalized[256];
    std::vector<uint32_t> table(ENTROPY_DECODING_TABLE_WORDS);
    uint32_t compared = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const uint32_t n = 3 + rng() % 3000;
        std::vector<uint8_t> block(n);
        const uint32_t spread = 1 + rng() % 64;
        // Every fifth block nearly all zeros: cells that read no bits, so that the stream's last
        // bytes code hundreds of bytes and the end is met deep inside a run of such steps.
        const uint32_t other = trial % 5 == 4 ? 300 : 3;
        for (auto& b : block)
            b = static_cast<uint8_t>(rng() % other == 0 ? rng() % spread : (trial % 2 ? 0 : rng() % 4));
        std::vector<uint8_t> packed(entropy_compress_bound(n));
        const uint32_t size = entropy_compress(packed.data(), static_cast<uint32_t>(packed.size()), block.data(), n);
        if (size < 2 || entropy_is_error(size)) continue;
        packed.resize(size);
        if (trial % 3 == 1) packed[rng() % size] ^= static_cast<uint8_t>(1 + rng() % 255);  // damage
        if (trial % 7 == 3) packed.resize(size - rng() % (size / 2 + 1));  // cut short
        uint32_t max_symbol = 255, table_log = 0;
        const uint32_t header = entropy_read_header(normalized, max_symbol, table_log, packed.data(), size);
        if (entropy_is_error(header) || table_log > 12) continue;
        if (entropy_is_error(entropy_build_decoding_table(table.data(), normalized, max_symbol, table_log))) continue;
        const std::vector<uint8_t> stream(packed.begin() + header, packed.end());
        for (uint32_t capacity : {n, n - 1, n + 40}) {
            std::vector<uint8_t> a(capacity), b(capacity);
            const auto stream_size = static_cast<uint32_t>(stream.size());
            const uint32_t fast = entropy_decode_stream(a.data(), capacity, stream.data(), stream_size, table.data());
            const uint32_t exact = entropy_decode_stream_exact(b.data(), capacity, stream.data(), stream_size, table.data());
            ASSERT_EQ(fast, exact) << "trial " << trial << ", capacity " << capacity;
            if (!entropy_is_error(fast)) {
                ASSERT_EQ(a, b) << "trial " << trial;
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, 600u);
}

}  // namespace
