// The bulk loops of the stream encoder and decoder, compiled into the plain build and once more
// for CPUs with three-operand shifts (BMI2), which leave the shift counts in any register. Both
// give the same bytes; internal linkage keeps each translation unit's copy its own.
#pragma once

#include <cstring>

#include "common/endian.hpp"
#include "entropy/entropy_internal.hpp"

namespace tilepress::detail {

// The encoder between flushes: a 64-bit container, the bits pending in it and the two states.
struct EncoderBulk {
    uint64_t container = 0;
    uint32_t pending = 0;  // 0..7 between rounds
    uint8_t* cursor = nullptr;
    uint32_t value1 = 0;
    uint32_t value2 = 0;
};

// The decoder's wide reader: `bits` holds the next unread stream bits at its top, `valid` of them;
// `next` is the offset of the 8 bytes below those held (negative once the start is near).
struct DecoderBulk {
    uint64_t bits = 0;
    uint32_t valid = 0;
    int64_t next = 0;
    uint32_t state1 = 0;
    uint32_t state2 = 0;
};

// Two blocks' bulk decoders side by side (decode_rounds_pair).
struct PairedBulk {
    DecoderBulk* d1;
    uint8_t* op1;
    uint8_t* end1;
    const uint8_t* src1;
    const uint32_t* cells1;
    const uint8_t* shifts1;
    DecoderBulk* d2;
    uint8_t* op2;
    uint8_t* end2;
    const uint8_t* src2;
    const uint32_t* cells2;
    const uint8_t* shifts2;
};

// A symbol's constants for the bulk loop: where its next states lie, shifted by its state offset
// so that row[x] is next_states[x + state_offset] with the addition out of the state's path.
struct SymbolRow {
    uintptr_t row = 0;  // the address of next_states[state_offset]; may lie before next_states, but
                        // row[x] for the x a state of the symbol gives (x >= its count) lies inside
    uint32_t bit_bias = 0;
};

namespace {

// Codes the 4 * rounds bytes below p, last first, four per round: state 2 takes p[-1] and p[-3],
// state 1 p[-2] and p[-4], then one 8-byte store. A round adds at most 4 x 12 bits to at most 7
// pending ones, so the cursor advances by at most 6 bytes; the caller leaves room for every store.
[[gnu::always_inline]] inline void encode_rounds(EncoderBulk& b, const uint8_t* p, uint32_t rounds,
                                                 const SymbolRow* rows) {
    uint64_t container = b.container;
    uint32_t pending = b.pending;
    uint8_t* cursor = b.cursor;
    uint32_t value1 = b.value1;
    uint32_t value2 = b.value2;
#define TILEPRESS_ENCODE_STEP(value, symbol)                                                    \
    do {                                                                                        \
        const SymbolRow* e = rows + (symbol);                                                   \
        const uint32_t bits = (value + e->bit_bias) >> 16;                                      \
        const uint32_t low = value & ((uint32_t{1} << bits) - 1);                               \
        container |= static_cast<uint64_t>(low) << pending;                                     \
        pending += bits;                                                                        \
        value = reinterpret_cast<const uint16_t*>(e->row)[value >> bits];                       \
    } while (false)
    for (const uint8_t* const stop = p - 4 * static_cast<size_t>(rounds); p != stop; p -= 4) {
        TILEPRESS_ENCODE_STEP(value2, p[-1]);
        TILEPRESS_ENCODE_STEP(value1, p[-2]);
        TILEPRESS_ENCODE_STEP(value2, p[-3]);
        TILEPRESS_ENCODE_STEP(value1, p[-4]);
        store_le64(cursor, container);  // the bytes in stream order
        cursor += pending >> 3;
        container >>= pending & ~7u;
        pending &= 7;
    }
#undef TILEPRESS_ENCODE_STEP
    b.container = container;
    b.pending = pending;
    b.cursor = cursor;
    b.value1 = value1;
    b.value2 = value2;
}

inline uint64_t stream_load_le64(const uint8_t* p) { return load_le64(p); }

// Four bytes per round while the 8 bytes below those held lie inside the stream and 4 bytes of
// room remain. A refill ORs the 8 bytes below those already held, shifted below the valid bits:
// whole bytes count as added, and the bits of a partly added byte are loaded again, at the same
// place, by the next refill. The load's address is known a round early, so it is off the critical
// path; four steps need at most 48 of the 56 or more valid bits. A cell's stored shift 63 - k
// takes its k bits from the top of the container shifted down by one, which gives 0 for k = 0:
// one loop for every table, and nothing but the shift and the addition on a state's chain.
// Returns the new output position.
[[gnu::always_inline]] inline uint8_t* decode_rounds(DecoderBulk& d, uint8_t* op, uint8_t* const end,
                                                     const uint8_t* src, const uint32_t* cells,
                                                     const uint8_t* shifts) {
    uint64_t bits = d.bits;
    uint32_t valid = d.valid;
    int64_t next = d.next;
    size_t state1 = d.state1;  // full width: a state indexes the table without a zero extension
    size_t state2 = d.state2;
    const auto* cell_bytes = reinterpret_cast<const uint8_t*>(cells);  // a cell's top byte: its bit count
    const auto step = [&](size_t& state) {
        const uint32_t cell = cells[state];
        const uint32_t k = cell_bytes[4 * state + TOP_BYTE_OF_U32];
        const uint64_t more = (bits >> 1) >> shifts[state];
        bits <<= k;
        valid -= k;
        state = decoding_cell_base(cell) + more;
        return decoding_cell_symbol(cell);
    };
    if (end - op >= 4) {
        uint8_t* const last = end - 4;
        while (next >= 0 && op <= last) {
            bits |= stream_load_le64(src + next) >> valid;
            next -= (63 - valid) >> 3;
            valid |= 56;
            op[0] = step(state1);
            op[1] = step(state2);
            op[2] = step(state1);
            op[3] = step(state2);
            op += 4;
        }
    }
    d.bits = bits;
    d.valid = valid;
    d.next = next;
    d.state1 = static_cast<uint32_t>(state1);
    d.state2 = static_cast<uint32_t>(state2);
    return op;
}

// Two blocks' bulk rounds side by side: four independent state chains, so the latency of one
// block's two chains is hidden behind the other's. Each round is exactly a round of
// decode_rounds for each block; the loop stops when either block would stop, and the caller
// continues each block on its own.

[[gnu::always_inline]] inline void decode_rounds_pair(PairedBulk& p) {
    if (p.end1 - p.op1 < 4 || p.end2 - p.op2 < 4) return;
    uint64_t bits1 = p.d1->bits, bits2 = p.d2->bits;
    uint32_t valid1 = p.d1->valid, valid2 = p.d2->valid;
    int64_t next1 = p.d1->next, next2 = p.d2->next;
    size_t a1 = p.d1->state1, a2 = p.d1->state2;
    size_t b1 = p.d2->state1, b2 = p.d2->state2;
    uint8_t* op1 = p.op1;
    uint8_t* op2 = p.op2;
    const uint32_t* cells1 = p.cells1;
    const uint32_t* cells2 = p.cells2;
    const uint8_t* shifts1 = p.shifts1;
    const uint8_t* shifts2 = p.shifts2;
    const auto* bytes1 = reinterpret_cast<const uint8_t*>(cells1);
    const auto* bytes2 = reinterpret_cast<const uint8_t*>(cells2);
#define TILEPRESS_DECODE_STEP(state, bits, valid, cells, bytes, shifts, out)  \
    do {                                                                   \
        const uint32_t cell = cells[state];                                \
        const uint32_t k = bytes[4 * state + TOP_BYTE_OF_U32];             \
        const uint64_t more = (bits >> 1) >> shifts[state];                \
        bits <<= k;                                                        \
        valid -= k;                                                        \
        state = decoding_cell_base(cell) + more;                           \
        out = decoding_cell_symbol(cell);                                  \
    } while (false)
    uint8_t* const last1 = p.end1 - 4;
    uint8_t* const last2 = p.end2 - 4;
    while (next1 >= 0 && next2 >= 0 && op1 <= last1 && op2 <= last2) {
        bits1 |= stream_load_le64(p.src1 + next1) >> valid1;
        next1 -= (63 - valid1) >> 3;
        valid1 |= 56;
        bits2 |= stream_load_le64(p.src2 + next2) >> valid2;
        next2 -= (63 - valid2) >> 3;
        valid2 |= 56;
        TILEPRESS_DECODE_STEP(a1, bits1, valid1, cells1, bytes1, shifts1, op1[0]);
        TILEPRESS_DECODE_STEP(b1, bits2, valid2, cells2, bytes2, shifts2, op2[0]);
        TILEPRESS_DECODE_STEP(a2, bits1, valid1, cells1, bytes1, shifts1, op1[1]);
        TILEPRESS_DECODE_STEP(b2, bits2, valid2, cells2, bytes2, shifts2, op2[1]);
        TILEPRESS_DECODE_STEP(a1, bits1, valid1, cells1, bytes1, shifts1, op1[2]);
        TILEPRESS_DECODE_STEP(b1, bits2, valid2, cells2, bytes2, shifts2, op2[2]);
        TILEPRESS_DECODE_STEP(a2, bits1, valid1, cells1, bytes1, shifts1, op1[3]);
        TILEPRESS_DECODE_STEP(b2, bits2, valid2, cells2, bytes2, shifts2, op2[3]);
        op1 += 4;
        op2 += 4;
    }
#undef TILEPRESS_DECODE_STEP
    p.d1->bits = bits1;
    p.d1->valid = valid1;
    p.d1->next = next1;
    p.d1->state1 = static_cast<uint32_t>(a1);
    p.d1->state2 = static_cast<uint32_t>(a2);
    p.d2->bits = bits2;
    p.d2->valid = valid2;
    p.d2->next = next2;
    p.d2->state1 = static_cast<uint32_t>(b1);
    p.d2->state2 = static_cast<uint32_t>(b2);
    p.op1 = op1;
    p.op2 = op2;
}

}  // namespace

// True when this build carries the BMI2 twins of the loops and the CPU runs them (checked once).
bool entropy_bmi2_available();

// The same loops built for BMI2 CPUs; only callable when entropy_bmi2_available() is true.
void encode_rounds_bmi2(EncoderBulk& b, const uint8_t* p, uint32_t rounds, const SymbolRow* rows);
uint8_t* decode_rounds_bmi2(DecoderBulk& d, uint8_t* op, uint8_t* end, const uint8_t* src,
                            const uint32_t* cells, const uint8_t* shifts);
void decode_rounds_pair_bmi2(PairedBulk& p);

}  // namespace tilepress::detail
