// Side-information bit stream: fields packed into 16-bit little-endian words, least significant bit first.
#pragma once

#include <cstdint>

namespace tilepress::detail {

// Writer. The buffer belongs to the caller and must hold every word written: there is no bound test.
struct BitWriter16 {
    uint32_t bit_buffer = 0;    // pending bits, the oldest at bit 0
    uint32_t pending_bits = 0;  // 0 to 15 between calls
    uint16_t* first_word = nullptr;
    uint16_t* cursor = nullptr;  // next word to write

    void attach(uint16_t* buffer) {
        first_word = buffer;
        cursor = buffer;
        bit_buffer = 0;
        pending_bits = 0;
    }

    void reset() {
        bit_buffer = 0;
        pending_bits = 0;
        cursor = first_word;
    }

    // Appends the n low bits of `value` (n <= 16; value must be below 2^n, it is not masked).
    void put_bits16(uint32_t value, uint32_t n) {
        bit_buffer += value << pending_bits;
        pending_bits += n;
        if (pending_bits >= 16) {
            store_word(static_cast<uint16_t>(bit_buffer));
            bit_buffer >>= 16;
            pending_bits -= 16;
        }
    }

    // Appends a field of up to 32 bits; a wider-than-16 field goes high part first, then the low 16 bits.
    void put_bits(uint32_t value, uint32_t n) {
        if (n > 16) {
            put_bits16(value >> 16, n - 16);
            put_bits16(value & 0xFFFFu, 16);
        } else {
            put_bits16(value, n);
        }
    }

    // Emits the partly filled last word, its unused high bits zero.
    void flush() {
        if (pending_bits != 0) {
            store_word(static_cast<uint16_t>(bit_buffer));
            bit_buffer = 0;
            pending_bits = 0;
        }
    }

    uint32_t byte_size() const { return 2 * static_cast<uint32_t>(cursor - first_word); }

private:
    // Words are little-endian in memory whatever the host order, so the buffer can be written out as is.
    void store_word(uint16_t word) {
        uint8_t* bytes = reinterpret_cast<uint8_t*>(cursor);
        bytes[0] = static_cast<uint8_t>(word);
        bytes[1] = static_cast<uint8_t>(word >> 8);
        ++cursor;
    }
};

// Reader over a stream of a known number of words. Fields that would need words past the end read
// as zero bits and set `overrun`, which the caller checks once per record instead of per field.
struct BitReader16 {
    uint32_t bit_buffer = 0;
    uint32_t pending_bits = 0;
    const uint16_t* first_word = nullptr;
    const uint16_t* cursor = nullptr;     // next word to read
    const uint16_t* end_word = nullptr;   // one past the last word of the stream
    bool overrun = false;

    void attach(const uint16_t* buffer, uint32_t word_count) {
        first_word = buffer;
        cursor = buffer;
        end_word = buffer + word_count;
        bit_buffer = 0;
        pending_bits = 0;
        overrun = false;
    }

    // Takes the next field of n bits (n <= 16). A word is fetched only when the field needs it.
    uint32_t get_bits16(uint32_t n) {
        if (pending_bits < n) {
            uint32_t word = 0;
            if (cursor < end_word) {
                const uint8_t* bytes = reinterpret_cast<const uint8_t*>(cursor);
                word = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8);
                ++cursor;
            } else {
                overrun = true;
            }
            bit_buffer += word << pending_bits;
            pending_bits += 16;
        }
        const uint32_t value = bit_buffer & ((1u << n) - 1u);
        bit_buffer >>= n;
        pending_bits -= n;
        return value;
    }

    // Takes a field of up to 32 bits, joining the high and low parts of a split field.
    uint32_t get_bits(uint32_t n) {
        if (n > 16) {
            const uint32_t high = get_bits16(n - 16);
            return high * 65536u + get_bits16(16);
        }
        return get_bits16(n);
    }
};

}  // namespace tilepress::detail
