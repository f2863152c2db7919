// Entropy encoder: header, encoding table, stream and whole blocks, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "entropy/entropy_internal.hpp"
#include "entropy_test_support.hpp"

using namespace tilepress::detail;

using entropy_test::hex;

namespace {

// Normalized counts for values 0 .. size - 1.
std::vector<int16_t> counts256(std::vector<int16_t> low) {
    // Padding to 256 entries lets a test pass any maximum symbol up to 255 without reading past
    // the vector. A count of -1 marks a less-than-one symbol that still takes one cell, so {10, 0,
    // 0, 0, 0, -1, 21} fills 10 + 1 + 21 = 32 cells, a table log of 5.
    low.resize(256, 0);
    return low;
}

// Capacity-exact compression, so that a sanitizer sees any store beyond the capacity.
uint32_t compress_into(std::vector<uint8_t>& out, uint32_t capacity, const std::vector<uint8_t>& block) {
    // After the call the vector still has the full capacity, not the compressed length. Callers
    // must use the returned value to know how many leading bytes count; the rest may still be the
    // 0xAA filler.
    out.assign(capacity, 0xAA);
    return entropy_compress(out.data(), capacity, block.data(), static_cast<uint32_t>(block.size()));
}

// Runs are appended in the order given, so {{0x41, 16}, {0x42, 10}} yields sixteen 0x41 bytes and
// then ten 0x42 bytes.
std::vector<uint8_t> repeat(std::vector<std::pair<uint8_t, uint32_t>> runs) {
    std::vector<uint8_t> out;
    for (const auto& [value, count] : runs) out.insert(out.end(), count, value);
    return out;
}

// Value 6 occurs six times, 0 twice and 5 once, so the maximum symbol passed along with this block
// is 6.
const std::vector<uint8_t> kNineBytes = {0x06, 0x00, 0x06, 0x06, 0x05, 0x00, 0x06, 0x06, 0x06};

// Fields are packed from the low bit up: 0 in 4 bits for log 5, then 11 in 5 bits (count 10 plus
// 1), 1 in 4 bits for the first zero, 3 and 0 in 2 bits each for the three further zeros, 0 in 4
// bits for the -1, and 31 in 5 bits for the last count. That makes 26 bits, hence 4 bytes.
TEST(EntropyHeader, writes_the_worked_example) {
    const auto normalized = counts256({10, 0, 0, 0, 0, -1, 21});
    std::vector<uint8_t> out(8, 0xAA);
    ASSERT_EQ(entropy_write_header(out.data(), 8, normalized.data(), 6, 5), 4u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), hex("B0 62 E0 03"));
}

// Round trip through the header writer and reader. Each set of counts fills exactly 32 cells, the
// third one as 1 + 1 + 30, because the writer refuses sums that do not match the table log.
TEST(EntropyHeader, long_zero_runs_read_back_to_the_same_counts) {
    // Values 0 and 200 only (199 zeros between: eight groups of 24, two fields of 3, one of 1),
    // and values 1 and 255 with the 253 zeros between them.
    const std::vector<std::pair<uint32_t, std::vector<int16_t>>> cases = {
        {200, [] { auto c = counts256({20}); c[200] = 12; return c; }()},
        {255, [] { auto c = counts256({0, 1}); c[255] = 31; return c; }()},
        {2, counts256({-1, -1, 30})},
    };
    for (const auto& [max_symbol, normalized] : cases) {
        SCOPED_TRACE(testing::Message() << "S = " << max_symbol);
        std::vector<uint8_t> header(64);
        const uint32_t size = entropy_write_header(header.data(), 64, normalized.data(), max_symbol, 5);
        ASSERT_FALSE(entropy_is_error(size));
        header.resize(size);
        // No valid count at log 5 is 99, so an entry the reader forgot to set, such as a zero
        // inside a long run, shows up in the comparison.
        std::vector<int16_t> back(256, 99);
        // The symbol variable works both ways: it goes in as the largest symbol allowed and comes
        // back as the last symbol the header describes.
        uint32_t symbol = 255, table_log = 0;
        ASSERT_EQ(entropy_read_header(back.data(), symbol, table_log, header.data(), size), size);
        EXPECT_EQ(symbol, max_symbol);
        EXPECT_EQ(table_log, 5u);
        // Only entries up to the maximum symbol are compared; the test asks nothing of the entries
        // above it.
        EXPECT_EQ(std::vector<int16_t>(back.begin(), back.begin() + max_symbol + 1),
                  std::vector<int16_t>(normalized.begin(), normalized.begin() + max_symbol + 1));
    }
}

// The buffer has enough room in the table log and sum checks, so those errors cannot come from the
// capacity. Log 13 is above the limit and log 4 below it, and the two give different codes.
TEST(EntropyHeader, rejects_bad_table_logs_sums_and_capacities) {
    const auto normalized = counts256({10, 0, 0, 0, 0, -1, 21});
    std::vector<uint8_t> out(8);
    EXPECT_EQ(entropy_write_header(out.data(), 8, normalized.data(), 6, 13), ERR_TABLE_LOG_TOO_LARGE);
    EXPECT_EQ(entropy_write_header(out.data(), 8, normalized.data(), 6, 4), ERR_GENERIC);
    // With the -1 taken as one cell these counts make 31, one short of the table, and the next set
    // makes 33, one over. Both must be refused, since the reader works out each field's width from
    // the cells that remain.
    const auto short_sum = counts256({10, 0, 0, 0, 0, -1, 20});
    EXPECT_EQ(entropy_write_header(out.data(), 8, short_sum.data(), 6, 5), ERR_GENERIC);
    const auto long_sum = counts256({10, 0, 0, 0, 0, -1, 22});
    EXPECT_EQ(entropy_write_header(out.data(), 8, long_sum.data(), 6, 5), ERR_GENERIC);
    // The header takes 4 bytes, so 0 to 3 are all the capacities that cannot hold it. Each buffer
    // is allocated at its exact size, which makes a stray store visible to a sanitizer.
    for (uint32_t capacity = 0; capacity < 4; ++capacity) {
        std::vector<uint8_t> exact(capacity);
        EXPECT_EQ(entropy_write_header(exact.data(), capacity, normalized.data(), 6, 5), ERR_DST_TOO_SMALL)
            << "capacity " << capacity;
    }
}

TEST(EntropyHeader, never_stores_past_a_tight_capacity_for_the_widest_header) {
    // Every other value absent and the present ones rare: about 356 bytes at L = 11, S = 255.
    std::vector<int16_t> normalized(256, 0);
    int32_t sum = 0;
    // The odd values 1 to 253 are 127 symbols of one cell each, which leaves 2048 - 127 = 1921
    // cells for symbol 255. Absent values between them prevent long zero runs, which would shorten
    // the header.
    for (uint32_t s = 1; s < 255; s += 2) {
        normalized[s] = -1;
        sum += 1;
    }
    normalized[255] = static_cast<int16_t>(2048 - sum);
    std::vector<uint8_t> roomy(1024);
    const uint32_t size = entropy_write_header(roomy.data(), 1024, normalized.data(), 255, 11);
    ASSERT_FALSE(entropy_is_error(size));
    for (uint32_t capacity = size - 4; capacity <= size + 2; ++capacity) {
        std::vector<uint8_t> exact(capacity);
        const uint32_t r = entropy_write_header(exact.data(), capacity, normalized.data(), 255, 11);
        // A refusal is accepted at each capacity tried, even at the header's size and just above
        // it. What the test demands is that a header that is not refused comes out complete and
        // identical to the one written with plenty of room.
        if (r == ERR_DST_TOO_SMALL) continue;
        ASSERT_EQ(r, size) << "capacity " << capacity;
        EXPECT_TRUE(std::equal(exact.begin(), exact.begin() + size, roomy.begin()));
    }
}

// For 32 cells the spread steps by 16 + 4 + 3 = 23, modulo 32. Symbol 0 takes 0, 23, 14 and so on
// up to 21, symbol 1 goes on from there at 12, and symbol 2 ends at 9, from which one more step
// leads back to 0.
TEST(EntropyEncodingTable, spreads_cells_and_sets_symbol_encodings) {
    const auto normalized = counts256({20, 10, 2});
    std::vector<uint32_t> table(entropy_encoding_table_words(5, 2));
    std::vector<uint8_t> cell_symbol(32, 0xEE);
    ASSERT_EQ(entropy_build_encoding_table(table.data(), normalized.data(), 2, 5, cell_symbol.data(), 32), 0u);

    const std::vector<std::vector<uint32_t>> cells = {
        {0, 23, 14, 5, 28, 19, 10, 1, 24, 15, 6, 29, 20, 11, 2, 25, 16, 7, 30, 21},
        {12, 3, 26, 17, 8, 31, 22, 13, 4, 27},
        {18, 9}};
    std::vector<uint16_t> expected_states;
    // The spread order and the state order differ. Each symbol's states are listed by rising cell
    // number with the table size added, and the symbols follow one another, so symbol 0 owns
    // entries 0 to 19, symbol 1 entries 20 to 29 and symbol 2 entries 30 and 31.
    for (uint32_t s = 0; s < 3; ++s) {
        for (uint32_t u : cells[s]) EXPECT_EQ(cell_symbol[u], s) << "cell " << u;
        std::vector<uint32_t> sorted = cells[s];
        std::sort(sorted.begin(), sorted.end());
        for (uint32_t u : sorted) expected_states.push_back(static_cast<uint16_t>(32 + u));
    }
    const uint16_t* next_states = entropy_next_states(table.data());
    EXPECT_EQ(std::vector<uint16_t>(next_states, next_states + 32), expected_states);
    EXPECT_EQ(next_states[30], 41) << "the first state of symbol 2: T plus cell 9";
    const SymbolEncoding* e = entropy_symbol_encodings(table.data());
    // The offset is the symbol's first entry in the state list minus its count: 0 - 20 = -20, 20 -
    // 10 = 10 and 30 - 2 = 28.
    EXPECT_EQ(e[0].state_offset, -20);
    EXPECT_EQ(e[1].state_offset, 10);
    EXPECT_EQ(e[2].state_offset, 28);
    // The bias is the largest bit count shifted left by 16, minus the symbol's count shifted left
    // by that bit count. Count 20 gives 65536 - (20 << 1) = 65496, count 10 gives 131072 - (10 <<
    // 2) = 131032 and count 2 gives 327680 - (2 << 5) = 327616.
    EXPECT_EQ(e[0].bit_bias, 65496u);
    EXPECT_EQ(e[1].bit_bias, 131032u);
    EXPECT_EQ(e[2].bit_bias, 327616u);
    // The first word packs the table log into the low half and the maximum symbol into the high
    // half.
    EXPECT_EQ(table[0], 5u | 2u << 16);
}

TEST(EntropyEncodingTable, less_than_one_symbols_take_the_top_cells_and_the_spread_skips_them) {
    // Values 1 and 3 rare: value 1 in cell 31, value 3 in cell 30; values 0 and 2 share cells 0..29.
    const auto normalized = counts256({15, -1, 15, -1});
    std::vector<uint32_t> table(entropy_encoding_table_words(5, 3));
    std::vector<uint8_t> cell_symbol(32, 0xEE);
    ASSERT_EQ(entropy_build_encoding_table(table.data(), normalized.data(), 3, 5, cell_symbol.data(), 32), 0u);
    EXPECT_EQ(cell_symbol[31], 1);
    EXPECT_EQ(cell_symbol[30], 3);
    int zeros = 0, twos = 0;
    // Only the totals are checked here, not which of the 30 cells each symbol gets. They show that
    // the walk neither overwrote the two reserved cells nor lost a cell by skipping them.
    for (uint32_t u = 0; u < 30; ++u) {
        zeros += cell_symbol[u] == 0;
        twos += cell_symbol[u] == 2;
    }
    EXPECT_EQ(zeros, 15);
    EXPECT_EQ(twos, 15);
    // The scratch needs one byte per cell, so 31 bytes for 32 cells is refused, with the table log
    // code rather than a workspace code.
    EXPECT_EQ(entropy_build_encoding_table(table.data(), normalized.data(), 3, 5, cell_symbol.data(), 31),
              ERR_TABLE_LOG_TOO_LARGE);
}

// The spread one cell at a time, straight from its definition.
std::vector<uint8_t> spread_by_definition(const std::vector<int16_t>& normalized, uint32_t table_log,
                                          uint32_t& final_position) {
    const uint32_t size = 1u << table_log;
    std::vector<uint8_t> cells(size, 0xEE);
    // The less-than-one symbols must be placed first, because the walk below needs the final value
    // of this bound to know which top cells to skip.
    uint32_t high = size - 1;
    for (uint32_t s = 0; s < normalized.size(); ++s)
        if (normalized[s] == -1) cells[high--] = static_cast<uint8_t>(s);
    // For the table sizes used here the step is odd, so it shares no factor with the power-of-two
    // size. The walk therefore meets each cell once before it returns to 0, and counts that fill
    // the table exactly end at position 0.
    const uint32_t step = (size >> 1) + (size >> 3) + 3;
    uint32_t position = 0;
    for (uint32_t s = 0; s < normalized.size(); ++s) {
        // A count of -1 or 0 makes this loop run zero times. Counts that exceed the table keep
        // walking and overwrite earlier cells, which the test with mismatched sums relies on.
        for (int i = 0; i < normalized[s]; ++i) {
            cells[position] = static_cast<uint8_t>(s);
            do position = (position + step) % size;
            while (position > high);
        }
    }
    final_position = position;
    return cells;
}

// Random counts that fill the table exactly, checked against the slow reference above. The cases
// range from a single symbol owning all 4096 cells to alphabets made mostly of less-than-one
// symbols.
TEST(EntropySpread, matches_the_cell_by_cell_definition) {
    std::mt19937 rng(5);
    struct Case { uint32_t table_log, symbols, low; };  // low: how many values get a -1 count
    const Case cases[] = {{5, 3, 0}, {5, 32, 32}, {6, 40, 20}, {9, 256, 0}, {9, 256, 200}, {10, 2, 1},
                          {11, 64, 0}, {11, 256, 100}, {12, 256, 255}, {12, 1, 0}, {8, 256, 256}};
    for (const Case& c : cases) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(testing::Message() << "log " << c.table_log << " symbols " << c.symbols << " round " << round);
            const uint32_t size = 1u << c.table_log;
            std::vector<int16_t> normalized(c.symbols, 0);
            // The same value can be drawn twice, so the number of -1 counts is at most the
            // requested one. The cells left over are therefore counted from the result and not
            // from the request.
            for (uint32_t i = 0; i < c.low; ++i) normalized[rng() % c.symbols] = -1;
            uint32_t left = size;
            for (int16_t v : normalized) left -= v == -1 ? 1 : 0;
            // The rest in random shares to random values that are not less-than-one.
            while (left > 0) {
                const uint32_t s = rng() % c.symbols;
                if (normalized[s] == -1) {
                    // If each symbol is less-than-one, nobody can take the remaining cells and
                    // drawing again would never end. The round is then given up, and skipped below
                    // because cells are left.
                    if (std::count(normalized.begin(), normalized.end(), -1) == static_cast<long>(c.symbols)) break;
                    continue;
                }
                // Even rounds hand out 1 to 4 cells at a time, which spreads them over many
                // symbols; odd rounds hand out up to a quarter of the table plus one, which gives
                // a few large counts.
                const uint32_t share = std::min<uint32_t>(left, 1 + rng() % (round % 2 == 0 ? 4 : size / 4 + 1));
                normalized[s] = static_cast<int16_t>(normalized[s] + share);
                left -= share;
            }
            if (left > 0) continue;
            uint32_t expected_end = 0;
            const std::vector<uint8_t> expected = spread_by_definition(normalized, c.table_log, expected_end);
            std::vector<uint8_t> cells(size, 0xEE);
            EXPECT_EQ(entropy_spread_symbols(cells.data(), normalized.data(), c.symbols - 1, c.table_log), 0u);
            EXPECT_EQ(expected_end, 0u);
            EXPECT_EQ(cells, expected);
        }
    }
}

// Each set is tried at two table logs, so one may fit one size and not the other: {1000, 24} fills
// 1024 cells once but goes round a 32-cell table 32 times. {20, 10} at log 5 stops after 30 steps
// at 30 * 23 mod 32 = 18, a nonzero end.
TEST(EntropySpread, counts_that_do_not_fill_the_table_end_where_the_definition_ends) {
    const std::vector<std::vector<int16_t>> cases = {
        {20, 10}, {600, 100}, {-1, 300, -1, 200}, {1000, 24}, {1024, 1024}, {512, -1, 512}};
    for (const auto& normalized : cases) {
        for (uint32_t table_log : {5u, 10u}) {
            SCOPED_TRACE(testing::Message() << "log " << table_log << " first count " << normalized[0]);
            uint32_t expected_end = 0;
            const std::vector<uint8_t> expected = spread_by_definition(normalized, table_log, expected_end);
            std::vector<uint8_t> cells(1u << table_log, 0xEE);
            const uint32_t end = entropy_spread_symbols(cells.data(), normalized.data(),
                                                        static_cast<uint32_t>(normalized.size() - 1), table_log);
            EXPECT_EQ(end, expected_end);
            // Only the end position must agree when the walk does not close. A position of 0 is
            // the sign of success, so only then do the cell contents have to match.
            if (end == 0) {
                EXPECT_EQ(cells, expected);
            }
        }
    }
}

// Each cell gets a number from its symbol's range, rising with the cell index. For cells {1, 0, 1}
// and numbers from 7, symbol 0 starts at 7 and symbol 1 at 8, so the cells get 8, 7 and 9. Sizes
// such as 3, 5 and 37 cover lengths that are not powers of two.
TEST(EntropySpread, ranks_follow_the_cell_order_within_each_symbol) {
    std::mt19937 rng(9);
    for (uint32_t size : {1u, 2u, 3u, 4u, 5u, 32u, 37u, 4096u}) {
        for (uint32_t alphabet : {1u, 2u, 7u, 256u}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " alphabet " << alphabet);
            std::vector<uint8_t> cells(size);
            for (auto& c : cells) c = static_cast<uint8_t>(rng() % alphabet);
            if (alphabet == 2 && size > 8) std::fill(cells.begin() + size / 4, cells.end(), 1);  // long runs
            // Each symbol's numbers follow the previous symbol's, from 7 up.
            uint32_t start[257];
            uint32_t count[256] = {};
            for (uint8_t c : cells) ++count[c];
            start[0] = 7;
            for (uint32_t s = 0; s < 256; ++s) start[s + 1] = start[s] + count[s];
            std::vector<uint32_t> got(size, 0);
            std::vector<int> times(size, 0);
            // Results are stored by cell index, so the callback may be called in any order. The
            // visit counter catches a cell reported twice, which the stored number alone could
            // hide.
            entropy_rank_cells(cells.data(), size, start, alphabet - 1, [&](uint32_t u, uint32_t s, uint32_t slot) {
                ASSERT_LT(u, size);
                EXPECT_EQ(s, cells[u]);
                ++times[u];
                got[u] = slot;
            });
            EXPECT_TRUE(std::all_of(times.begin(), times.end(), [](int t) { return t == 1; })) << "each cell once";
            uint32_t next[256];
            // The expected numbers are rebuilt from the start array after the call, so this also
            // requires the ranking function to leave that array as it was.
            std::copy(start, start + 256, next);
            for (uint32_t u = 0; u < size; ++u) EXPECT_EQ(got[u], next[cells[u]]++) << "cell " << u;
        }
    }
}

// In the last byte, 0x26, the highest set bit is bit 5 and serves as the end mark. Below it are 5
// data bits, so the stream carries 8 + 8 + 5 = 21 bits.
TEST(EntropyStream, encodes_the_worked_example) {
    const auto normalized = counts256({10, 0, 0, 0, 0, -1, 21});
    std::vector<uint32_t> table(entropy_encoding_table_words(5, 6));
    std::vector<uint8_t> scratch(32);
    ASSERT_EQ(entropy_build_encoding_table(table.data(), normalized.data(), 6, 5, scratch.data(), 32), 0u);
    // The stream needs 3 bytes, its last one partly filled, and 4 more of room: 7 fit, 6 do not.
    for (uint32_t capacity : {7u, 16u, 64u}) {
        std::vector<uint8_t> out(capacity);
        ASSERT_EQ(entropy_encode_stream(out.data(), capacity, kNineBytes.data(), 9, table.data()), 3u);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3), hex("E8 01 26"));
    }
    for (uint32_t capacity : {0u, 4u, 5u, 6u}) {
        std::vector<uint8_t> out(capacity);
        EXPECT_EQ(entropy_encode_stream(out.data(), capacity, kNineBytes.data(), 9, table.data()), 0u)
            << "capacity " << capacity;
    }
    // The capacity of 32 is ample, so the 0 comes from the length: two symbols are too few for a
    // stream. The scratch is free to serve as output because the table is already built.
    EXPECT_EQ(entropy_encode_stream(scratch.data(), 32, kNineBytes.data(), 2, table.data()), 0u);
}

TEST(EntropyStream, guarded_mode_gives_the_fast_mode_bytes) {
    std::mt19937 rng(3);
    for (uint32_t n : {3u, 4u, 5u, 6u, 1000u, 4001u}) {
        // The products give values from 0 to 8 with 0 the most common, which makes the longer
        // blocks worth coding. Blocks that are not coded are skipped below, since they have no
        // bytes to compare.
        std::vector<uint8_t> block(n);
        for (auto& b : block) b = static_cast<uint8_t>((rng() % 5) * (rng() % 3));
        block[0] = 0;
        block[1] = 1;  // at least two values
        std::vector<uint8_t> fast(entropy_compress_bound(n));
        const uint32_t size = entropy_compress(fast.data(), static_cast<uint32_t>(fast.size()), block.data(), n);
        if (size < 2) continue;
        // Capacities around the fast-mode threshold n + n/128 + 8 and down to the exact minimum.
        for (uint32_t capacity : {n + (n >> 7) + 8, n + (n >> 7) + 7, size + 5, size + 4}) {
            std::vector<uint8_t> out;
            const uint32_t r = compress_into(out, capacity, block);
            if (r == 0) continue;  // the last byte of the stream was full: 5 bytes of slack needed
            ASSERT_EQ(r, size) << "n = " << n << ", capacity " << capacity;
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + size, fast.begin()));
        }
    }
}

// One block with its exact encoding and the results expected as the capacity shrinks. A first
// fitting capacity of 0 means that the capacity sweep is left out for that case.
struct BlockCase {
    const char* name;
    std::vector<uint8_t> block;
    std::vector<uint8_t> encoded;
    uint32_t first_fitting_capacity;  // below it: 0 down to the header's need, then ERR_DST_TOO_SMALL
    uint32_t header_need;
};

// In both swept cases the smallest working capacity is the encoded size plus 4: 12 + 4 = 16 and 7
// + 4 = 11. For the nine bytes, capacities 4 to 10 hold the header but not the stream with its
// slack and give 0, while 0 to 3 give the error.
TEST(EntropyCompress, complete_encodings_and_their_capacity_ranges) {
    std::vector<uint8_t> pairs;
    for (int i = 0; i < 8; ++i) {
        pairs.push_back(0x41);  // one at a time: GCC 12 for s390x warns wrongly about inserting a list
        pairs.push_back(0x42);
    }
    const std::vector<uint8_t> forty_six =
        entropy_test::concat(pairs, repeat({{0x41, 16}, {0x42, 10}, {0x43, 4}}));
    // The nine bytes differ here from the worked header because the compressor chooses its own
    // counts: 80 62 CA 07 describes 7, 4 and 21 cells, not 10, -1 and 21.
    const BlockCase cases[] = {
        {"sixty_four", repeat({{0x00, 40}, {0x01, 20}, {0x02, 4}}), hex("50 7B 99 B5 16 5F 7C 0D CC CC 0C 61"), 16, 2},
        {"forty_six", forty_six, hex("11 FC FF FF FF FF DF A8 0F 44 3C 30 3F 3C 08 2B 43 07"), 0, 0},
        {"nine", kNineBytes, hex("80 62 CA 07 B6 40 0E"), 11, 4},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = static_cast<uint32_t>(c.block.size());
        std::vector<uint8_t> out;
        ASSERT_EQ(compress_into(out, entropy_compress_bound(n), c.block), c.encoded.size());
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.encoded.size()), c.encoded);
        if (c.first_fitting_capacity == 0) continue;
        for (uint32_t capacity = 0; capacity <= c.first_fitting_capacity + 4; ++capacity) {
            SCOPED_TRACE(testing::Message() << "capacity " << capacity);
            const uint32_t r = compress_into(out, capacity, c.block);
            if (capacity >= c.first_fitting_capacity) {
                ASSERT_EQ(r, c.encoded.size());
                EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.encoded.size()), c.encoded);
            } else if (capacity >= c.header_need) {
                EXPECT_EQ(r, 0u);
            } else {
                EXPECT_EQ(r, ERR_DST_TOO_SMALL);
            }
        }
    }
}

// A result of 0 means not coded and 1 means that all bytes are equal, so neither is a size. A run
// is reported even with no room at all, while a single byte gives 0, although it is trivially a
// run.
TEST(EntropyCompress, runs_flat_and_tiny_blocks_are_not_coded) {
    std::vector<uint8_t> all256(256), five_times;
    for (uint32_t i = 0; i < 256; ++i) all256[i] = static_cast<uint8_t>(i);
    for (int k = 0; k < 5; ++k) five_times.insert(five_times.end(), all256.begin(), all256.end());
    struct Case { const char* name; std::vector<uint8_t> block; uint32_t capacity; uint32_t result; };
    const Case cases[] = {
        {"empty", {}, 600, 0},
        {"one_byte", {7}, 600, 0},
        {"one_byte_no_room", {7}, 0, 0},
        {"two_equal", {7, 7}, 600, 1},
        {"run_no_room", std::vector<uint8_t>(1000, 9), 0, 1},
        {"run_direct_count", std::vector<uint8_t>(1499, 200), 600, 1},
        {"run_eight_way_count", std::vector<uint8_t>(20000, 0), 600, 1},
        {"two_different", {7, 8}, 600, 0},
        {"all_values_once", all256, 2000, 0},
        {"all_values_five_times", five_times, 2000, 0},
        {"no_saving", hex("04 00 04 03 02 03 02 04"), 600, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out;
        EXPECT_EQ(compress_into(out, c.capacity, c.block), c.result);
    }
    // Both values fit n + n / 128 + 520 with the division rounded down: 50000 + 390 + 520 = 50910.
    EXPECT_EQ(entropy_compress_bound(0), 520u);
    EXPECT_EQ(entropy_compress_bound(50000), 50910u);
}

// The odd byte sits at the start, in the middle or at the end, so a count that missed the head or
// tail of the block would wrongly report a run.
TEST(EntropyCompress, one_other_byte_anywhere_is_not_a_run) {
    for (uint32_t n : {3u, 1500u, 20000u}) {
        for (uint32_t at : {0u, n / 2, n - 1}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " other byte at " << at);
            std::vector<uint8_t> block(n, 0);
            block[at] = 1;
            std::vector<uint8_t> out;
            const uint32_t r = compress_into(out, entropy_compress_bound(n), block);
            EXPECT_NE(r, 1u);
            if (n < 1500) continue;  // a 3-byte block is not worth coding
            // Results 0 and 1 must be ruled out before decoding, since only a result of 2 or more
            // that is not an error is the length of a block.
            ASSERT_TRUE(r >= 2 && !entropy_is_error(r)) << r;
            std::vector<uint8_t> back(n);
            EXPECT_EQ(entropy_decompress(back.data(), n, out.data(), r), n);
            EXPECT_EQ(back, block);
        }
    }
}

TEST(EntropyCompress, workspace_and_parameter_checks) {
    // A byte array has an alignment of 1 by default; the explicit alignment makes it fit to hold
    // 32-bit words.
    alignas(4) uint8_t workspace[ENTROPY_COMPRESS_WORKSPACE];
    std::vector<uint8_t> out(600);
    const std::vector<uint8_t>& b = kNineBytes;
    // One byte below the limit fails and the exact limit succeeds, which pins the boundary. The 7
    // is the size of the nine-byte block's encoding in the test of complete encodings.
    EXPECT_EQ(entropy_compress_with_workspace(out.data(), 600, b.data(), 9, 255, 11, workspace, 6148 + 4095),
              ERR_WORKSPACE_TOO_SMALL);
    EXPECT_EQ(entropy_compress_with_workspace(out.data(), 600, b.data(), 9, 255, 11, workspace, 6148 + 4096), 7u);
    // The last two checks pass the whole workspace, so their errors come from the parameters
    // alone: a table log above 12 and a maximum symbol that no byte can hold.
    EXPECT_EQ(entropy_compress_with_workspace(out.data(), 600, b.data(), 9, 255, 13, workspace, sizeof workspace),
              ERR_TABLE_LOG_TOO_LARGE);
    EXPECT_EQ(entropy_compress_with_workspace(out.data(), 600, b.data(), 9, 256, 11, workspace, sizeof workspace),
              ERR_MAX_SYMBOL_TOO_LARGE);
}

}  // namespace
