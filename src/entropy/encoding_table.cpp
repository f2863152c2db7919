// The encoding table: the cells of each symbol as next states, and per symbol the constants that
// give its bit count and its place in that list.
#include "entropy/entropy_internal.hpp"

namespace tilepress::detail {

uint32_t entropy_build_encoding_table(uint32_t* table, const int16_t* normalized, uint32_t max_symbol,
                                      uint32_t table_log, void* scratch, size_t scratch_size) {
    const uint32_t table_size = uint32_t{1} << table_log;
    if (scratch_size < table_size) return ERR_TABLE_LOG_TOO_LARGE;
    auto* cell_symbol = static_cast<uint8_t*>(scratch);
    table[0] = table_log | max_symbol << 16;
    uint16_t* next_states = entropy_next_states(table);
    SymbolEncoding* encodings = entropy_symbol_encodings(table);

    (void)entropy_spread_symbols(cell_symbol, normalized, max_symbol, table_log);  // the counts fill the table

    // next_states lists, symbol by symbol, the states T + u of the symbol's cells u in increasing u.
    uint32_t start[ENTROPY_MAX_SYMBOL + 2];
    start[0] = 0;
    for (uint32_t s = 0; s <= max_symbol; ++s) {
        const int32_t c = normalized[s];
        start[s + 1] = start[s] + static_cast<uint32_t>(c == -1 ? 1 : c);
    }
    entropy_rank_cells(cell_symbol, table_size, start, max_symbol, [&](uint32_t u, uint32_t, uint32_t slot) {
        next_states[slot] = static_cast<uint16_t>(table_size + u);
    });

    int32_t total = 0;
    for (uint32_t s = 0; s <= max_symbol; ++s) {
        const int32_t c = normalized[s];
        SymbolEncoding& e = encodings[s];
        if (c == 0) {
            e.state_offset = 0;  // never used: the symbol does not occur
            e.bit_bias = ((table_log + 1) << 16) - table_size;
        } else if (c == -1 || c == 1) {
            e.bit_bias = (table_log << 16) - table_size;
            e.state_offset = total - 1;
            total += 1;
        } else {
            const uint32_t max_bits = table_log - entropy_highbit(static_cast<uint32_t>(c) - 1);
            const uint32_t min_state_plus = static_cast<uint32_t>(c) << max_bits;
            e.bit_bias = (max_bits << 16) - min_state_plus;
            e.state_offset = total - c;
            total += c;
        }
    }
    return 0;
}

}  // namespace tilepress::detail
