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
struct WideStream {
    DecoderBulk d;
    uint8_t* dst = nullptr;
    uint8_t* op = nullptr;
    uint8_t* end = nullptr;
    const uint8_t* src = nullptr;
    const uint32_t* cells = nullptr;
    const uint8_t* shifts = nullptr;
};

// The two states read from the top of the stream (src_size >= 8, its last byte not 0).
void wide_start(WideStream& w, uint8_t* dst, uint32_t dst_capacity, const uint8_t* src, uint32_t src_size,
                const uint32_t* table) {
    w.dst = dst;
    w.op = dst;
    w.end = dst + dst_capacity;
    w.src = src;
    w.cells = table + 1;
    w.shifts = decoding_shifts(table);
    const uint32_t table_log = table[0] & 0xFFFF;
    const uint32_t skip = 8 - entropy_highbit(src[src_size - 1]);  // the end mark and the zeros above it
    DecoderBulk& d = w.d;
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
}

void wide_rounds(WideStream& w) {
    w.op = entropy_bmi2_available() ? decode_rounds_bmi2(w.d, w.op, w.end, w.src, w.cells, w.shifts)
                                    : decode_rounds(w.d, w.op, w.end, w.src, w.cells, w.shifts);
}

// After the bulk rounds: step by step to the block's end. Returns the decoded size or
// ERR_DST_TOO_SMALL.
uint32_t wide_finish(WideStream& w) {
    const uint32_t* cells = w.cells;
    const uint8_t* shifts = w.shifts;
    const uint8_t* src = w.src;
    uint8_t* op = w.op;
    uint8_t* const end = w.end;
    uint64_t bits = w.d.bits;
    uint32_t valid = w.d.valid;
    int64_t next = w.d.next;
    size_t state1 = w.d.state1;
    size_t state2 = w.d.state2;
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
    return static_cast<uint32_t>(op - w.dst);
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
        WideStream w;
        wide_start(w, dst, dst_capacity, src, src_size, table);
        wide_rounds(w);
        return wide_finish(w);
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
static_assert(ENTROPY_CACHE_SLOTS >= 2, "a pair of blocks keeps both of its tables");

namespace {

// The table of the block at src: a kept one when the block begins with its header, else read and
// built into the slot used least recently. Returns the header size (table set), or an error.
uint32_t cached_table(EntropyDecodeCache& cache, const uint8_t* src, uint32_t src_size, const uint32_t*& table) {
    // The header's counts, its size and every check on it follow from its own bytes alone (its
    // fields lie inside them, and a block at least that long never reads a bit past its end), so
    // a block that begins with a kept header has that header's table.
    for (uint32_t k = 0; k < ENTROPY_CACHE_SLOTS; ++k) {
        const uint32_t i = (cache.newest + k) % ENTROPY_CACHE_SLOTS;  // the newest first
        const EntropyDecodeSlot& s = cache.slot[i];
        const uint32_t kept = s.header_size;
        if (kept != 0 && src_size >= kept && std::memcmp(src, s.header, kept) == 0) {
            cache.newest = i;
            table = s.table;
            return kept;
        }
    }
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
    table = fresh.table;
    return header_size;
}

}  // namespace

uint32_t entropy_decompress_cached(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src, uint32_t src_size,
                                   EntropyDecodeCache& cache) {
    const uint32_t* table = nullptr;
    const uint32_t header_size = cached_table(cache, src, src_size, table);
    if (entropy_is_error(header_size)) return header_size;
    return entropy_decode_stream(dst, dst_capacity, src + header_size, src_size - header_size, table);
}

void entropy_decompress_pair_cached(const EntropyBlockJob jobs[2], EntropyDecodeCache& cache, uint32_t results[2]) {
    // Both tables first, as two calls in turn would find or build them: the second table goes
    // into the slot the first did not take, so both stay in place.
    const uint32_t* tables[2] = {nullptr, nullptr};
    uint32_t header_size[2];
    bool wide[2];
    for (int i = 0; i < 2; ++i) {
        const EntropyBlockJob& j = jobs[i];
        header_size[i] = cached_table(cache, j.src, j.src_size, tables[i]);
        wide[i] = !entropy_is_error(header_size[i]) && j.src_size - header_size[i] >= 8 &&
                  j.src[j.src_size - 1] != 0;
    }
    if (!wide[0] || !wide[1]) {
        for (int i = 0; i < 2; ++i) {
            const EntropyBlockJob& j = jobs[i];
            results[i] = entropy_is_error(header_size[i])
                             ? header_size[i]
                             : entropy_decode_stream(j.dst, j.dst_capacity, j.src + header_size[i],
                                                     j.src_size - header_size[i], tables[i]);
        }
        return;
    }
    WideStream w[2];
    for (int i = 0; i < 2; ++i)
        wide_start(w[i], jobs[i].dst, jobs[i].dst_capacity, jobs[i].src + header_size[i],
                   jobs[i].src_size - header_size[i], tables[i]);
    // The two blocks' rounds side by side while both have stream and room, then each on its own.
    PairedBulk p{&w[0].d, w[0].op, w[0].end, w[0].src, w[0].cells, w[0].shifts,
                 &w[1].d, w[1].op, w[1].end, w[1].src, w[1].cells, w[1].shifts};
    if (entropy_bmi2_available()) {
        decode_rounds_pair_bmi2(p);
    } else {
        decode_rounds_pair(p);
    }
    w[0].op = p.op1;
    w[1].op = p.op2;
    for (int i = 0; i < 2; ++i) {
        wide_rounds(w[i]);
        results[i] = wide_finish(w[i]);
    }
}

}  // namespace tilepress::detail
