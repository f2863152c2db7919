// The first block of a deflate stream, decoded only as far as counting its symbols: zlib ends a
// block that is not the last when its buffer of symbols (literals and matches) is full, which
// happens after exactly 2^(memLevel + 6) - 1 of them, so the count gives the memory level.
#include "png/png_rebuild.hpp"

namespace tilepress::detail {

namespace {

constexpr int MAX_BITS = 15;

struct Bits {
    const uint8_t* data;
    size_t size;
    size_t at = 0;  // in bits
    bool ok = true;
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (at >= 8 * size) {
                ok = false;
                return 0;
            }
            v |= static_cast<uint32_t>((data[at >> 3] >> (at & 7)) & 1) << i;
            ++at;
        }
        return v;
    }
};

// A canonical Huffman code: how many codes of each length, and the symbols in code order.
struct Code {
    uint16_t count[MAX_BITS + 1] = {};
    uint16_t symbol[320] = {};
};

// False when the lengths over-subscribe the code.
bool build(Code& code, const uint8_t* lengths, int n) {
    for (int len = 0; len <= MAX_BITS; ++len) code.count[len] = 0;
    for (int i = 0; i < n; ++i) ++code.count[lengths[i]];
    int left = 1;
    for (int len = 1; len <= MAX_BITS; ++len) {
        left = 2 * left - code.count[len];
        if (left < 0) return false;
    }
    uint16_t offset[MAX_BITS + 2] = {};
    for (int len = 1; len <= MAX_BITS; ++len) offset[len + 1] = static_cast<uint16_t>(offset[len] + code.count[len]);
    for (int i = 0; i < n; ++i)
        if (lengths[i] != 0) code.symbol[offset[lengths[i]]++] = static_cast<uint16_t>(i);
    return true;
}

// The next symbol, or -1.
int decode(Bits& bits, const Code& code) {
    int value = 0;   // the bits read so far, first bit highest
    int first = 0;   // the first code of the current length
    int index = 0;   // where the current length's symbols start
    for (int len = 1; len <= MAX_BITS; ++len) {
        value |= static_cast<int>(bits.get(1));
        if (!bits.ok) return -1;
        const int count = code.count[len];
        if (value - first < count) return code.symbol[index + value - first];
        index += count;
        first = (first + count) << 1;
        value <<= 1;
    }
    return -1;
}

bool read_dynamic(Bits& bits, Code& literals, Code& distances) {
    static const uint8_t ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const int nlit = static_cast<int>(bits.get(5)) + 257;
    const int ndist = static_cast<int>(bits.get(5)) + 1;
    const int ncode = static_cast<int>(bits.get(4)) + 4;
    if (!bits.ok || nlit > 286 || ndist > 30) return false;
    uint8_t lengths[320] = {};
    for (int i = 0; i < ncode; ++i) lengths[ORDER[i]] = static_cast<uint8_t>(bits.get(3));
    Code lengths_code;
    if (!bits.ok || !build(lengths_code, lengths, 19)) return false;
    uint8_t all[320] = {};
    for (int i = 0; i < nlit + ndist;) {
        const int sym = decode(bits, lengths_code);
        if (sym < 0) return false;
        int repeat = 1;
        uint8_t value = static_cast<uint8_t>(sym);
        if (sym == 16) {
            if (i == 0) return false;
            value = all[i - 1];
            repeat = 3 + static_cast<int>(bits.get(2));
        } else if (sym == 17) {
            value = 0;
            repeat = 3 + static_cast<int>(bits.get(3));
        } else if (sym == 18) {
            value = 0;
            repeat = 11 + static_cast<int>(bits.get(7));
        }
        if (!bits.ok || i + repeat > nlit + ndist) return false;
        while (repeat-- > 0) all[i++] = value;
    }
    return all[256] != 0 && build(literals, all, nlit) && build(distances, all + nlit, ndist);
}

void fixed_codes(Code& literals, Code& distances) {
    uint8_t lengths[288];
    for (int i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    (void)build(literals, lengths, 288);
    uint8_t d[30];
    for (uint8_t& v : d) v = 5;
    (void)build(distances, d, 30);
}

}  // namespace

bool read_first_block(const uint8_t* z, size_t size, FirstBlock& block) {
    block = FirstBlock{};
    if (size < 3) return false;
    Bits bits{z + 2, size - 2};  // after the zlib header
    block.last = bits.get(1) != 0;
    block.type = static_cast<int>(bits.get(2));
    if (block.type == 0) return bits.ok;  // stored: no symbols to count
    if (block.type == 3) return false;
    Code literals;
    Code distances;
    if (block.type == 1) fixed_codes(literals, distances);
    else if (!read_dynamic(bits, literals, distances)) return false;
    for (;;) {
        const int sym = decode(bits, literals);
        if (sym < 0 || sym > 285) return false;
        if (sym == 256) return true;
        ++block.symbols;
        if (sym < 256) continue;
        const int length_extra = sym < 265 || sym == 285 ? 0 : (sym - 261) / 4;
        bits.get(length_extra);
        const int dist = decode(bits, distances);
        if (dist < 0 || dist > 29) return false;
        bits.get(dist < 4 ? 0 : dist / 2 - 1);
        if (!bits.ok) return false;
    }
}

}  // namespace tilepress::detail
