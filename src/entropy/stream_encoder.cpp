// The two-state backward bit stream: the block is coded from its last byte to its first, state 1
// taking the even positions and state 2 the odd ones, so the decoder reads it from the end.
#include "entropy/stream_loops.hpp"

namespace tilepress::detail {

namespace {

struct EncoderState {
    uint32_t value = 0;  // T .. 2T - 1 between steps
};

// The first state of symbol s: T plus the lowest cell that holds it. No bits are emitted.
inline void start_state(EncoderState& st, const uint16_t* next_states, const SymbolEncoding* encodings, uint8_t s) {
    const SymbolEncoding& e = encodings[s];
    const uint32_t bits = (e.bit_bias + 32768) >> 16;
    const uint32_t v = (bits << 16) - e.bit_bias;
    st.value = next_states[static_cast<int32_t>(v >> bits) + e.state_offset];
}

// Emits the low bits of the state that select it within symbol s's range, then moves to s's cell.
inline void encode_symbol(BitWriterBackward& w, EncoderState& st, const uint16_t* next_states,
                          const SymbolEncoding* encodings, uint8_t s) {
    const SymbolEncoding& e = encodings[s];
    const uint32_t bits = (st.value + e.bit_bias) >> 16;
    bit_writer_append(w, st.value, bits);
    st.value = next_states[(st.value >> bits) + static_cast<uint32_t>(e.state_offset)];
}

}  // namespace

uint32_t entropy_encode_stream(uint8_t* dst, uint32_t capacity, const uint8_t* src, uint32_t n,
                               const uint32_t* table) {
    if (n <= 2) return 0;
    if (capacity <= 4) return 0;
    BitWriterBackward w;
    w.start = dst;
    w.cursor = dst;
    w.limit = dst + (capacity - 4);

    const uint32_t table_log = table[0] & 0xFFFF;
    const uint16_t* next_states = entropy_next_states(table);
    const SymbolEncoding* encodings = entropy_symbol_encodings(table);
    const bool fast = capacity >= uint64_t{n} + (n >> 7) + 8;

    EncoderState state1;
    EncoderState state2;
    uint32_t i = n;
    if (n & 1) {
        start_state(state1, next_states, encodings, src[n - 1]);
        start_state(state2, next_states, encodings, src[n - 2]);
        encode_symbol(w, state1, next_states, encodings, src[n - 3]);
        bit_writer_flush_guarded(w);
        i = n - 3;
    } else {
        start_state(state2, next_states, encodings, src[n - 1]);
        start_state(state1, next_states, encodings, src[n - 2]);
        i = n - 2;
    }

    // The bulk: four symbols per round into a 64-bit container held in registers with the states,
    // one 8-byte store per round, the room for a whole run of rounds checked once before it (each
    // store inside the capacity, so the cursor never reaches the limit: no flush would be
    // clamped). The bits reach the same bytes as with the pairwise flushes below, which take over
    // for the last symbols.
    if (i >= 4) {
        EncoderBulk b;
        b.container = w.container;
        b.pending = w.pending;
        b.cursor = w.cursor;
        b.value1 = state1.value;
        b.value2 = state2.value;
        const bool bmi2 = entropy_bmi2_available();
        SymbolRow rows[ENTROPY_MAX_SYMBOL + 1];
        const uint32_t max_symbol = (table[0] >> 16) & 0xFF;
        for (uint32_t s = 0; s <= max_symbol; ++s) {
            rows[s].row = reinterpret_cast<uintptr_t>(next_states) + 2 * static_cast<intptr_t>(encodings[s].state_offset);
            rows[s].bit_bias = encodings[s].bit_bias;
        }
        for (;;) {
            const auto room = static_cast<uint32_t>(w.limit - b.cursor);  // 4-byte stores up to the limit
            uint32_t rounds = room >= 4 ? (room - 4) / 6 : 0;
            if (rounds > i / 4) rounds = i / 4;
            if (rounds == 0) break;
            if (bmi2) {
                encode_rounds_bmi2(b, src + i, rounds, rows);
            } else {
                encode_rounds(b, src + i, rounds, rows);
            }
            i -= 4 * rounds;
        }
        w.container = static_cast<uint32_t>(b.container);  // at most 7 bits pending
        w.pending = b.pending;
        w.cursor = b.cursor;
        state1.value = b.value1;
        state2.value = b.value2;
    }
    // Pairs, as many as the room allows in fast mode without a test, then guarded ones.
    if (fast) {
        while (i > 0) {
            const auto room = static_cast<uint32_t>(w.limit - w.cursor);
            uint32_t pairs = room / 3;
            if (pairs > i / 2) pairs = i / 2;
            if (pairs == 0) break;
            const uint32_t stop = i - 2 * pairs;
            for (; i > stop; i -= 2) {
                encode_symbol(w, state2, next_states, encodings, src[i - 1]);
                encode_symbol(w, state1, next_states, encodings, src[i - 2]);
                bit_writer_flush_fast(w);
            }
        }
    }
    for (; i > 0; i -= 2) {
        encode_symbol(w, state2, next_states, encodings, src[i - 1]);
        encode_symbol(w, state1, next_states, encodings, src[i - 2]);
        bit_writer_flush_guarded(w);
    }

    // State 2, then state 1 (read first by the decoder), then the end mark.
    bit_writer_append(w, state2.value, table_log);
    bit_writer_flush_guarded(w);
    bit_writer_append(w, state1.value, table_log);
    bit_writer_flush_guarded(w);
    bit_writer_append(w, 1, 1);
    bit_writer_flush_guarded(w);
    if (w.cursor >= w.limit) return 0;
    return static_cast<uint32_t>(w.cursor - w.start) + (w.pending > 0 ? 1 : 0);
}

}  // namespace tilepress::detail
