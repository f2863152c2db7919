// The block header: the table log and the normalized counts, written and read back.
//
// Layout, least significant bit first: 4 bits table log - 5, then one count field per symbol
// 0, 1, 2, ... coding v = count + 1 (0 for a less-than-one count) in w - 1 or w bits, where w
// shrinks as the remaining share R falls below the power of two P. After every zero count a run of
// 2-bit fields (3 = add 3 and go on; 0, 1, 2 = add and stop) skips further zero counts. The header
// ends with the field that brings R down to 1, padded with zero bits to a whole byte.
#include <cstring>

#include "entropy/entropy_internal.hpp"

namespace tilepress::detail {

namespace {

// Accumulates bits and stores them as little-endian 16-bit units.
struct HeaderWriter {
    uint8_t* dst;
    uint32_t capacity;
    uint32_t out = 0;  // bytes stored
    uint32_t bits = 0;
    uint32_t pending = 0;

    void append(uint32_t value, uint32_t count) {
        bits += value << pending;
        pending += count;
    }
    // Stores the low 16 bits; false when the 2 bytes would not lie inside the capacity.
    [[nodiscard]] bool store16() {
        if (capacity < 2 || out > capacity - 2) return false;
        dst[out] = static_cast<uint8_t>(bits);
        dst[out + 1] = static_cast<uint8_t>(bits >> 8);
        out += 2;
        bits >>= 16;
        return true;
    }
};

}  // namespace

// Every 2-byte store is tested against the capacity: the cost is one comparison per 16 bits of
// header, and no bound short of the true worst case could skip it safely.
uint32_t entropy_write_header(uint8_t* dst, uint32_t capacity, const int16_t* normalized, uint32_t max_symbol,
                              uint32_t table_log) {
    if (table_log > ENTROPY_MAX_TABLE_LOG) return ERR_TABLE_LOG_TOO_LARGE;
    if (table_log < ENTROPY_MIN_TABLE_LOG) return ERR_GENERIC;
    HeaderWriter w{dst, capacity};
    const int32_t table_size = int32_t{1} << table_log;
    w.append(table_log - ENTROPY_MIN_TABLE_LOG, 4);

    int32_t remaining = table_size + 1;
    int32_t threshold = table_size;
    uint32_t width = table_log + 1;
    bool previous_was_zero = false;
    uint32_t s = 0;
    while (s <= max_symbol && remaining > 1) {
        if (previous_was_zero) {
            uint32_t next = s;
            while (next <= max_symbol && normalized[next] == 0) ++next;
            if (next > max_symbol) break;
            uint32_t zeros = next - s;
            while (zeros >= 24) {  // eight fields of 3 = sixteen 1 bits, stored at once
                zeros -= 24;
                w.bits += 0xFFFFu << w.pending;
                if (!w.store16()) return ERR_DST_TOO_SMALL;
            }
            while (zeros >= 3) {
                zeros -= 3;
                w.append(3, 2);
            }
            w.append(zeros, 2);
            if (w.pending > 16) {
                if (!w.store16()) return ERR_DST_TOO_SMALL;
                w.pending -= 16;
            }
            s = next;
        }
        const int32_t count = normalized[s];
        ++s;
        const int32_t max = 2 * threshold - 1 - remaining;  // number of short codes
        remaining -= count < 0 ? -count : count;
        int32_t value = count + 1;
        if (value >= threshold) value += max;
        w.append(static_cast<uint32_t>(value), value < max ? width - 1 : width);
        previous_was_zero = value == 1;
        if (remaining < 1) return ERR_GENERIC;
        while (remaining < threshold) {
            --width;
            threshold >>= 1;
        }
        if (w.pending > 16) {
            if (!w.store16()) return ERR_DST_TOO_SMALL;
            w.pending -= 16;
        }
    }
    if (remaining != 1) return ERR_GENERIC;

    // The last unit holds the remaining bits; its byte beyond them belongs to the bit stream.
    if (!w.store16()) return ERR_DST_TOO_SMALL;
    return w.out - 2 + (w.pending + 7) / 8;
}

namespace {

// Reads fields at absolute bit positions; bits past the block's end read as 0. The window is the
// 32 bits at the byte holding the next bit, or the block's last 4 bytes near its end (the offset
// into it then grows past 7). Either way at least 25 of the window's bits are valid.
struct HeaderReader {
    const uint8_t* src;
    uint32_t size;  // at least 4
    uint64_t position = 0;

    uint32_t window() const {
        const uint64_t byte = position >> 3;
        if (byte + 4 <= size) return load_le32(src + byte) >> (position & 7);
        const uint64_t offset = position - (uint64_t{size} - 4) * 8;
        return offset < 32 ? load_le32(src + size - 4) >> offset : 0;
    }
};

}  // namespace

uint32_t entropy_read_header(int16_t* normalized, uint32_t& max_symbol, uint32_t& table_log, const uint8_t* src,
                             uint32_t src_size) {
    if (src_size < 4) {
        uint8_t padded[4] = {0, 0, 0, 0};
        if (src_size > 0) std::memcpy(padded, src, src_size);
        const uint32_t r = entropy_read_header(normalized, max_symbol, table_log, padded, 4);
        if (entropy_is_error(r)) return r;
        return r > src_size ? ERR_CORRUPT : r;
    }
    for (uint32_t s = 0; s <= max_symbol && s <= ENTROPY_MAX_SYMBOL; ++s) normalized[s] = 0;

    HeaderReader r{src, src_size};
    const uint32_t log = (r.window() & 0xF) + ENTROPY_MIN_TABLE_LOG;
    if (log > 15) return ERR_TABLE_LOG_TOO_LARGE;
    table_log = log;
    r.position = 4;

    int32_t remaining = (int32_t{1} << log) + 1;
    int32_t threshold = int32_t{1} << log;
    uint32_t width = log + 1;
    uint32_t s = 0;
    bool previous_was_zero = false;
    while (remaining > 1 && s <= max_symbol) {
        if (previous_was_zero) {
            uint32_t next = s;
            uint32_t bits = r.window();
            while ((bits & 0xFFFF) == 0xFFFF) {  // 24 zero counts in 16 bits
                next += 24;
                if (next > max_symbol) return ERR_MAX_SYMBOL_TOO_SMALL;
                r.position += 16;
                bits = r.window();
            }
            while ((bits & 3) == 3) {  // at most 7 fields: the low 16 bits are not all ones
                next += 3;
                bits >>= 2;
                r.position += 2;
            }
            next += bits & 3;
            r.position += 2;
            if (next > max_symbol) return ERR_MAX_SYMBOL_TOO_SMALL;
            while (s < next) normalized[s++] = 0;
        }
        const uint32_t bits = r.window();
        const int32_t max = 2 * threshold - 1 - remaining;
        int32_t value;
        if (static_cast<int32_t>(bits & static_cast<uint32_t>(threshold - 1)) < max) {
            value = static_cast<int32_t>(bits & static_cast<uint32_t>(threshold - 1));
            r.position += width - 1;
        } else {
            value = static_cast<int32_t>(bits & static_cast<uint32_t>(2 * threshold - 1));
            if (value >= threshold) value -= max;
            r.position += width;
        }
        const int32_t count = value - 1;
        remaining -= count < 0 ? -count : count;
        normalized[s++] = static_cast<int16_t>(count);
        previous_was_zero = count == 0;
        while (remaining < threshold) {
            --width;
            threshold >>= 1;
        }
    }
    if (remaining != 1) return ERR_CORRUPT;
    if (r.position > uint64_t{src_size} * 8) return ERR_CORRUPT;
    max_symbol = s - 1;
    return static_cast<uint32_t>((r.position + 7) / 8);
}

}  // namespace tilepress::detail
