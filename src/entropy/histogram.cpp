// Symbol histogram of a byte block: a direct count for short blocks, eight partial tables of
// 16-bit counters for long ones, four of 32-bit counters beyond what 16 bits can count.
#include <cstring>

#include "entropy/entropy_internal.hpp"

namespace tilepress::detail {

namespace {

// Returns the largest count of counts[0..max_symbol].
uint32_t largest_count(const uint32_t* counts, uint32_t max_symbol) {
    uint32_t largest = 0;
    for (uint32_t s = 0; s <= max_symbol; ++s)
        if (counts[s] > largest) largest = counts[s];
    return largest;
}

uint32_t count_direct(uint32_t* counts, uint32_t& max_symbol, const uint8_t* src, uint32_t n) {
    std::memset(counts, 0, 256 * sizeof(uint32_t));
    if (n == 0) {
        max_symbol = 0;
        return 0;
    }
    for (uint32_t i = 0; i < n; ++i) ++counts[src[i]];
    uint32_t s = 255;
    while (counts[s] == 0) --s;
    max_symbol = s;
    return largest_count(counts, s);
}

// One table per byte lane of a 32-bit word, so that consecutive increments rarely hit the same
// counter; the word ahead is loaded before the current four are counted.
uint32_t count_four_way(uint32_t* counts, uint32_t& max_symbol, const uint8_t* src, uint32_t n, uint32_t* tables) {
    std::memset(tables, 0, 4 * 256 * sizeof(uint32_t));
    uint32_t* t1 = tables;
    uint32_t* t2 = tables + 256;
    uint32_t* t3 = tables + 512;
    uint32_t* t4 = tables + 768;
    const auto count_word = [&](uint32_t w) {
        ++t1[w & 0xFF];
        ++t2[(w >> 8) & 0xFF];
        ++t3[(w >> 16) & 0xFF];
        ++t4[w >> 24];
    };
    uint32_t ahead = load_le32(src);
    uint32_t p = 4;
    while (p + 15 < n) {
        const uint32_t w1 = load_le32(src + p);
        const uint32_t w2 = load_le32(src + p + 4);
        const uint32_t w3 = load_le32(src + p + 8);
        count_word(ahead);
        count_word(w1);
        count_word(w2);
        count_word(w3);
        ahead = load_le32(src + p + 12);
        p += 16;
    }
    for (uint32_t i = p - 4; i < n; ++i) ++t1[src[i]];  // the word ahead and the tail: 4 to 19 bytes

    uint32_t largest = 0;
    for (uint32_t s = 0; s < 256; ++s) {
        t1[s] += t2[s] + t3[s] + t4[s];
        if (t1[s] > largest) largest = t1[s];
    }
    uint32_t s = 255;
    while (t1[s] == 0) --s;  // n >= 1500, so some counter is not zero
    max_symbol = s;
    std::memcpy(counts, t1, 256 * sizeof(uint32_t));
    return largest;
}

// Blocks up to this size fit the eight 16-bit tables: a table takes at most n / 8 + 15 bytes.
constexpr uint32_t EIGHT_WAY_MAX = 8 * (65535 - 15);

// Eight tables of 16-bit counters (together the 4096-byte working area), one per byte of a
// 64-bit word: a value that fills most of the block, as zero does in residual planes, then
// increments each counter every eighth byte only, so the increments rarely wait on each other.
// The tables lie 512 bytes apart in one 4 KB span of this frame, aligned to a cache line: in the
// caller's working area, 4 bytes off a line, the same count took a third longer on text planes.
uint32_t count_eight_way(uint32_t* counts, uint32_t& max_symbol, const uint8_t* src, uint32_t n) {
    alignas(64) uint16_t tables[8 * 256];
    std::memset(tables, 0, sizeof tables);
    uint16_t* t[8];
    for (int k = 0; k < 8; ++k) t[k] = tables + 256 * k;
    const auto count_word = [&](uint64_t w) {
        ++t[0][w & 0xFF];
        ++t[1][(w >> 8) & 0xFF];
        ++t[2][(w >> 16) & 0xFF];
        ++t[3][(w >> 24) & 0xFF];
        ++t[4][(w >> 32) & 0xFF];
        ++t[5][(w >> 40) & 0xFF];
        ++t[6][(w >> 48) & 0xFF];
        ++t[7][w >> 56];
    };
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, src + i, 8);
        std::memcpy(&b, src + i + 8, 8);
        count_word(a);  // the byte lanes of a word land in different tables in any byte order
        count_word(b);
    }
    for (; i < n; ++i) ++t[0][src[i]];

    uint32_t largest = 0;
    for (uint32_t s = 0; s < 256; ++s) {
        const uint32_t sum = uint32_t{t[0][s]} + t[1][s] + t[2][s] + t[3][s] + t[4][s] + t[5][s] + t[6][s] + t[7][s];
        counts[s] = sum;
        if (sum > largest) largest = sum;
    }
    uint32_t s = 255;
    while (counts[s] == 0) --s;  // n >= 1500, so some counter is not zero
    max_symbol = s;
    return largest;
}

}  // namespace

uint32_t entropy_histogram(uint32_t* counts, uint32_t& max_symbol, const uint8_t* src, uint32_t n, void* workspace,
                           size_t workspace_size) {
    if (reinterpret_cast<uintptr_t>(workspace) % 4 != 0) return ERR_GENERIC;
    if (workspace_size < ENTROPY_HISTOGRAM_WORKSPACE) return ERR_WORKSPACE_TOO_SMALL;
    if (n < ENTROPY_HISTOGRAM_FOUR_WAY_MIN) return count_direct(counts, max_symbol, src, n);
    if (n <= EIGHT_WAY_MAX) return count_eight_way(counts, max_symbol, src, n);
    return count_four_way(counts, max_symbol, src, n, static_cast<uint32_t*>(workspace));
}

}  // namespace tilepress::detail
