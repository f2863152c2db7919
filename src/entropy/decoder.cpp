// Decoding an entropy block: the header, the table, then the two interleaved states read backward.
#include "entropy/entropy_internal.hpp"

namespace {

template <bool FAST>
inline uint8_t decode_step(uint32_t& state, const uint32_t* cells, BitReaderBackward& r) {
    const uint32_t cell = cells[state];
    const uint32_t bits = decoding_cell_bits(cell);
    const uint32_t more = FAST ? bit_reader_read_fast(r, bits) : bit_reader_read(r, bits);
    state = decoding_cell_base(cell) + more;
    return decoding_cell_symbol(cell);
}

template <bool FAST>
uint32_t decode_states(uint8_t* dst, uint32_t dst_capacity, BitReaderBackward& r, uint32_t table_log,
                       const uint32_t* cells) {
    uint8_t* op = dst;
    uint8_t* const end = dst + dst_capacity;
    uint32_t state1 = bit_reader_read(r, table_log);
    (void)bit_reader_reload(r);
    uint32_t state2 = bit_reader_read(r, table_log);
    (void)bit_reader_reload(r);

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

}  // namespace

uint32_t entropy_decode_stream(uint8_t* dst, uint32_t dst_capacity, const uint8_t* src, uint32_t src_size,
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
