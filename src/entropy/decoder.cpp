// Decoding an entropy block: the header, the table, then the two interleaved states read backward.
#include <cstring>

#include "entropy/stream_loops.hpp"

namespace tilepress::detail {

namespace {

template <bool FAST>
inline uint8_t decode_step(uint32_t& state, const uint32_t* cells, BitReaderBackward& r) {
    const uint32_t cell = cells[state];
    const uint32_t bits = decoding_cell_bits(cell);
    const uint32_t more = FAST ? bit_reader_read_fast(r, bits) : bit_reader_read(r, bits);
    state = decoding_cell_base(cell) + more;
    return decoding_cell_symbol(cell);
}

// The main loop and the tail, from two started states, on the reader as left by the caller.
template <bool FAST>
uint32_t finish_states(uint8_t* dst, uint8_t* op, uint8_t* const end, BitReaderBackward& r, uint32_t state1,
                       uint32_t state2, const uint32_t* cells) {
    // Four bytes per round, one refill per two steps: two steps read at most 24 bits and a refill
    // leaves at most 7 consumed, so the container never runs dry in between.
    while (bit_reader_reload(r) == BIT_READER_UNFINISHED && end - op >= 4) {
        op[0] = decode_step<FAST>(state1, cells, r);
        op[1] = decode_step<FAST>(state2, cells, r);
        if (bit_reader_reload(r) != BIT_READER_UNFINISHED) {
            op += 2;
            break;
        }
        op[2] = decode_step<FAST>(state1, cells, r);
        op[3] = decode_step<FAST>(state2, cells, r);
        op += 4;
    }

    // The last bytes: when a step has consumed more bits than remain, the block ends, and the
    // other state's cell gives the final byte.
    for (;;) {
        if (end - op < 2) return ERR_DST_TOO_SMALL;
        *op++ = decode_step<FAST>(state1, cells, r);
        if (bit_reader_reload(r) == BIT_READER_OVERFLOW) {
            *op++ = decoding_cell_symbol(cells[state2]);
            break;
        }
        if (end - op < 2) return ERR_DST_TOO_SMALL;
        *op++ = decode_step<FAST>(state2, cells, r);
        if (bit_reader_reload(r) == BIT_READER_OVERFLOW) {
            *op++ = decoding_cell_symbol(cells[state1]);
            break;
        }
    }
    return static_cast<uint32_t>(op - dst);
}

// The 8 stream bytes from offset `at` up, reading zeros below the stream's start (at > -8 for
// any byte of the stream to show; the stream has at least 8 bytes).
inline uint64_t load_le64_padded(const uint8_t* src, int64_t at) {
    if (at >= 0) return stream_load_le64(src + at);
    if (at <= -8) return 0;
    return stream_load_le64(src) << (8 * static_cast<uint32_t>(-at));
}

// A stream of 8 bytes or more, in a 64-bit container throughout: the bulk rounds while the 8
// bytes below those held lie inside the stream, then step by step with the block's end test.
// The container reads zeros below the stream's start; the bits of the stream not yet taken are
// counted, and the step that takes more than remain ends the block (the other state's cell gives
// the last byte), exactly as the 32-bit reader's overflow does. A damaged stream's reads past the
// start only ever feed that last step, whose new state is not used.
uint32_t decode_states_wide(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src, uint32_t src_size,
                            uint32_t table_log, const uint32_t* cells) {
    uint8_t* op = dst;
    uint8_t* const end = dst + dst_capacity;
    const uint32_t skip = 8 - entropy_highbit(src[src_size - 1]);  // the end mark and the zeros above it
    DecoderBulk d;
    d.bits = stream_load_le64(src + src_size - 8) << skip;
    d.valid = 64 - skip;
    d.next = static_cast<int64_t>(src_size) - 16;  // the 8 bytes below those held
    const auto take = [&](uint32_t k) {  // k = 0..12 bits from the top
        const auto v = static_cast<uint32_t>((d.bits >> 1) >> (63 - k));
        d.bits <<= k;
        d.valid -= k;
        return v;
    };
    d.state1 = take(table_log);
    d.state2 = take(table_log);
    const uint8_t* shifts = decoding_shifts(cells - 1);
    op = entropy_bmi2_available() ? decode_rounds_bmi2(d, op, end, src, cells, shifts)
                                  : decode_rounds(d, op, end, src, cells, shifts);

    uint64_t bits = d.bits;
    uint32_t valid = d.valid;
    int64_t next = d.next;
    size_t state1 = d.state1;
    size_t state2 = d.state2;
    // Stream bits not yet taken: all of them less those above the held bytes and the held ones used.
    int64_t left = 8 * (next + 8) + valid;
    const auto step = [&](size_t& state) {
        const uint32_t cell = cells[state];
        const uint32_t k = decoding_cell_bits(cell);
        const uint64_t more = (bits >> 1) >> shifts[state];
        bits <<= k;
        valid -= k;
        left -= k;
        state = decoding_cell_base(cell) + more;
        return decoding_cell_symbol(cell);
    };
    for (;;) {
        // Two steps take at most 24 bits; a refill leaves 56 or more.
        if (valid < 24) {
            bits |= load_le64_padded(src, next) >> valid;
            next -= (63 - valid) >> 3;
            valid |= 56;
        }
        if (end - op < 2) return ERR_DST_TOO_SMALL;
        *op++ = step(state1);
        if (left < 0) {
            *op++ = decoding_cell_symbol(cells[state2]);
            break;
        }
        if (end - op < 2) return ERR_DST_TOO_SMALL;
        *op++ = step(state2);
        if (left < 0) {
            *op++ = decoding_cell_symbol(cells[state1]);
            break;
        }
    }
    return static_cast<uint32_t>(op - dst);
}

template <bool FAST>
uint32_t decode_states(uint8_t* dst, uint32_t dst_capacity, BitReaderBackward& r, uint32_t table_log,
                       const uint32_t* cells) {
    const uint32_t state1 = bit_reader_read(r, table_log);
    (void)bit_reader_reload(r);
    const uint32_t state2 = bit_reader_read(r, table_log);
    (void)bit_reader_reload(r);
    return finish_states<FAST>(dst, dst, dst + dst_capacity, r, state1, state2, cells);
}

}  // namespace

uint32_t entropy_decode_stream(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src, uint32_t src_size,
                               const uint32_t* table) {
    BitReaderBackward r;
    const uint32_t init = bit_reader_init(r, src, src_size);
    if (entropy_is_error(init)) return init;
    const uint32_t table_log = table[0] & 0xFFFF;
    const bool fast = (table[0] >> 16) != 0;
    if (src_size >= 8) {
        return decode_states_wide(dst, dst_capacity, src, src_size, table_log, table + 1);
    }
    return fast ? decode_states<true>(dst, dst_capacity, r, table_log, table + 1)
                : decode_states<false>(dst, dst_capacity, r, table_log, table + 1);
}

uint32_t entropy_decode_stream_exact(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src, uint32_t src_size,
                                     const uint32_t* table) {
    BitReaderBackward r;
    const uint32_t init = bit_reader_init(r, src, src_size);
    if (entropy_is_error(init)) return init;
    const uint32_t table_log = table[0] & 0xFFFF;
    const bool fast = (table[0] >> 16) != 0;
    return fast ? decode_states<true>(dst, dst_capacity, r, table_log, table + 1)
                : decode_states<false>(dst, dst_capacity, r, table_log, table + 1);
}

uint32_t entropy_decompress_with_table(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src, uint32_t src_size,
                                       uint32_t* table_area, uint32_t max_table_log) {
    int16_t normalized[ENTROPY_MAX_SYMBOL + 1];
    uint32_t max_symbol = ENTROPY_MAX_SYMBOL;
    uint32_t table_log = 0;
    const uint32_t header_size = entropy_read_header(normalized, max_symbol, table_log, src, src_size);
    if (entropy_is_error(header_size)) return header_size;
    if (table_log > max_table_log) return ERR_TABLE_LOG_TOO_LARGE;
    const uint32_t built = entropy_build_decoding_table(table_area, normalized, max_symbol, table_log);
    if (entropy_is_error(built)) return built;
    return entropy_decode_stream(dst, dst_capacity, src + header_size, src_size - header_size, table_area);
}

uint32_t entropy_decompress(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src, uint32_t src_size) {
    uint32_t table[ENTROPY_DECODING_TABLE_WORDS];
    return entropy_decompress_with_table(dst, dst_capacity, src, src_size, table, ENTROPY_MAX_TABLE_LOG);
}

static_assert(sizeof(EntropyDecodeSlot::table) >= 4 * ENTROPY_DECODING_TABLE_WORDS);

uint32_t entropy_decompress_cached(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src, uint32_t src_size,
                                   EntropyDecodeCache& cache) {
    // The header's counts, its size and every check on it follow from its own bytes alone (its
    // fields lie inside them, and a block at least that long never reads a bit past its end), so
    // a block that begins with a kept header has that header's table.
    for (uint32_t k = 0; k < ENTROPY_CACHE_SLOTS; ++k) {
        const uint32_t i = (cache.newest + k) % ENTROPY_CACHE_SLOTS;  // the newest first
        const EntropyDecodeSlot& s = cache.slot[i];
        const uint32_t kept = s.header_size;
        if (kept != 0 && src_size >= kept && std::memcmp(src, s.header, kept) == 0) {
            cache.newest = i;
            return entropy_decode_stream(dst, dst_capacity, src + kept, src_size - kept, s.table);
        }
    }

    // Into the slot used least recently.
    cache.newest = (cache.newest + 1) % ENTROPY_CACHE_SLOTS;
    EntropyDecodeSlot& fresh = cache.slot[cache.newest];
    fresh.header_size = 0;
    int16_t normalized[ENTROPY_MAX_SYMBOL + 1];
    uint32_t max_symbol = ENTROPY_MAX_SYMBOL;
    uint32_t table_log = 0;
    const uint32_t header_size = entropy_read_header(normalized, max_symbol, table_log, src, src_size);
    if (entropy_is_error(header_size)) return header_size;
    if (table_log > ENTROPY_MAX_TABLE_LOG) return ERR_TABLE_LOG_TOO_LARGE;
    const uint32_t built = entropy_build_decoding_table(fresh.table, normalized, max_symbol, table_log);
    if (entropy_is_error(built)) return built;
    if (header_size <= ENTROPY_CACHED_HEADER_MAX) {
        std::memcpy(fresh.header, src, header_size);
        fresh.header_size = header_size;
    }
    return entropy_decode_stream(dst, dst_capacity, src + header_size, src_size - header_size, fresh.table);
}

}  // namespace tilepress::detail
