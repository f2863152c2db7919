// The decoding table: for each cell its symbol, the number of bits to read and the base state.
#include "entropy/entropy_internal.hpp"

uint32_t entropy_build_decoding_table(uint32_t* table, const int16_t* normalized, uint32_t max_symbol,
                                      uint32_t table_log) {
    if (max_symbol > ENTROPY_MAX_SYMBOL) return ERR_MAX_SYMBOL_TOO_LARGE;
    if (table_log > ENTROPY_MAX_TABLE_LOG) return ERR_TABLE_LOG_TOO_LARGE;
    const uint32_t table_size = uint32_t{1} << table_log;
    uint32_t* cells = table + 1;
    uint16_t next_state[ENTROPY_MAX_SYMBOL + 1];
    uint32_t fast = 1;  // every cell reads at least one bit unless a count reaches T/2

    uint32_t high = table_size - 1;
    for (uint32_t s = 0; s <= max_symbol; ++s) {
        if (normalized[s] == -1) {
            cells[high--] = s << 16;
            next_state[s] = 1;
        } else {
            next_state[s] = static_cast<uint16_t>(normalized[s]);
            if (normalized[s] >= static_cast<int32_t>(table_size >> 1)) fast = 0;
        }
    }

    const uint32_t mask = table_size - 1;
    const uint32_t step = (table_size >> 1) + (table_size >> 3) + 3;
    uint32_t position = 0;
    for (uint32_t s = 0; s <= max_symbol; ++s) {
        for (int32_t i = 0; i < normalized[s]; ++i) {
            cells[position] = s << 16;
            do position = (position + step) & mask;
            while (position > high);
        }
    }
    if (position != 0) return ERR_GENERIC;  // the counts do not fill the table

    // Cell u of a symbol with count c gets the next-state number x in c .. 2c - 1 (in cell order):
    // it reads b = L - floor(log2 x) bits and continues from x * 2^b - T plus those bits.
    for (uint32_t u = 0; u < table_size; ++u) {
        const uint32_t symbol = (cells[u] >> 16) & 0xFF;
        const uint32_t x = next_state[symbol]++;
        const uint32_t bits = table_log - entropy_highbit(x);
        const uint32_t base = ((x << bits) - table_size) & 0xFFFF;
        cells[u] = base | symbol << 16 | bits << 24;
    }
    table[0] = table_log | fast << 16;
    return 0;
}
