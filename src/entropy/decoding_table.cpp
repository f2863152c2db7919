// The decoding table: for each cell its symbol, the number of bits to read and the base state.
#include "entropy/entropy_internal.hpp"

namespace tilepress::detail {

uint32_t entropy_build_decoding_table(uint32_t* table, const int16_t* normalized, uint32_t max_symbol,
                                      uint32_t table_log) {
    if (max_symbol > ENTROPY_MAX_SYMBOL) return ERR_MAX_SYMBOL_TOO_LARGE;
    if (table_log > ENTROPY_MAX_TABLE_LOG) return ERR_TABLE_LOG_TOO_LARGE;
    const uint32_t table_size = uint32_t{1} << table_log;
    uint32_t* cells = table + 1;
    uint8_t* shifts = decoding_shifts(table);
    uint8_t cell_symbol[size_t{1} << ENTROPY_MAX_TABLE_LOG];
    if (entropy_spread_symbols(cell_symbol, normalized, max_symbol, table_log) != 0) return ERR_GENERIC;

    uint32_t fast = 1;  // every cell reads at least one bit unless a count reaches T/2
    for (uint32_t s = 0; s <= max_symbol; ++s)
        if (normalized[s] >= static_cast<int32_t>(table_size >> 1)) fast = 0;
    table[0] = table_log | fast << 16;

    // The i-th cell (in increasing order) of a symbol with count c gets the next-state number
    // x = c + i: it reads b = L - floor(log2 x) bits and continues from x * 2^b - T plus those bits.
    uint32_t next[ENTROPY_MAX_SYMBOL + 1];
    if (table_log <= 8) {  // small tables: each cell's fields computed in cell order
        for (uint32_t s = 0; s <= max_symbol; ++s)
            next[s] = normalized[s] == -1 ? 1 : static_cast<uint16_t>(normalized[s]);
        for (uint32_t u = 0; u < table_size; ++u) {
            const uint32_t symbol = cell_symbol[u];
            const uint32_t x = next[symbol]++;
            const uint32_t bits = table_log - entropy_highbit(x);
            cells[u] = decoding_cell(((x << bits) - table_size) & 0xFFFF, symbol, bits);
            shifts[u] = static_cast<uint8_t>(63 - bits);
        }
        return 0;
    }

    // Larger tables: first the cells of each symbol in increasing order, symbol after symbol (as
    // in the encoding table), then symbol by symbol: within c .. 2c - 1, b drops by one at the
    // power of two above c, so a symbol's cells form two runs of equal b and evenly spaced bases.
    uint32_t start[ENTROPY_MAX_SYMBOL + 2];
    uint16_t cells_of[size_t{1} << ENTROPY_MAX_TABLE_LOG];
    start[0] = 0;
    for (uint32_t s = 0; s <= max_symbol; ++s) {
        const int32_t c = normalized[s] == -1 ? 1 : normalized[s];
        start[s + 1] = start[s] + static_cast<uint32_t>(c > 0 ? c : 0);
    }
    entropy_rank_cells(cell_symbol, table_size, start, max_symbol,
                       [&](uint32_t u, uint32_t, uint32_t slot) { cells_of[slot] = static_cast<uint16_t>(u); });
    for (uint32_t s = 0; s <= max_symbol; ++s) {
        const uint32_t c = start[s + 1] - start[s];
        if (c == 0) continue;
        const uint16_t* list = cells_of + start[s];
        const uint32_t bits = table_log - entropy_highbit(c);
        const uint32_t split = (uint32_t{2} << entropy_highbit(c)) - c;  // cells before x reaches 2^(h+1)
        uint32_t value = decoding_cell((c << bits) - table_size, s, bits);
        uint32_t i = 0;
        for (; i < split; ++i, value += uint32_t{1} << bits) {
            cells[list[i]] = value;
            shifts[list[i]] = static_cast<uint8_t>(63 - bits);
        }
        value = decoding_cell(split == c ? 0 : ((c + split) << (bits - 1)) - table_size, s, bits - 1);
        for (; i < c; ++i, value += uint32_t{1} << (bits - 1)) {
            cells[list[i]] = value;
            shifts[list[i]] = static_cast<uint8_t>(64 - bits);
        }
    }
    return 0;
}

}  // namespace tilepress::detail
