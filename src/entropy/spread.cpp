// The spread of the symbols over the table cells, shared by the encoding and decoding tables.
#include <cstring>

#include "entropy/entropy_internal.hpp"

namespace tilepress::detail {

namespace {

constexpr uint32_t FAST_SPREAD_MIN = 512;

// The plain form of the spread, one cell at a time: less-than-one symbols take the top cells (the
// smallest value the very top one), the others follow an odd step from cell 0, which visits every
// cell once per lap, skipping the top cells. Used for counts the fast form does not take.
uint32_t spread_one_by_one(uint8_t* cell_symbol, const int16_t* normalized, uint32_t max_symbol, uint32_t table_log) {
    const uint32_t table_size = uint32_t{1} << table_log;
    uint32_t high = table_size - 1;
    for (uint32_t s = 0; s <= max_symbol; ++s)
        if (normalized[s] == -1) cell_symbol[high--] = static_cast<uint8_t>(s);
    const uint32_t mask = table_size - 1;
    const uint32_t step = entropy_spread_step(table_size);
    uint32_t position = 0;
    for (uint32_t s = 0; s <= max_symbol; ++s) {
        for (int32_t i = 0; i < normalized[s]; ++i) {
            cell_symbol[position] = static_cast<uint8_t>(s);
            do position = (position + step) & mask;
            while (position > high);
        }
    }
    return position;
}

}  // namespace

uint32_t entropy_spread_symbols(uint8_t* cell_symbol, const int16_t* normalized, uint32_t max_symbol,
                                uint32_t table_log) {
    const uint32_t table_size = uint32_t{1} << table_log;
    if (table_size < FAST_SPREAD_MIN) return spread_one_by_one(cell_symbol, normalized, max_symbol, table_log);
    uint32_t low_count = 0;
    uint32_t total = 0;
    bool plain = true;
    for (uint32_t s = 0; s <= max_symbol; ++s) {
        const int32_t c = normalized[s];
        low_count += c == -1;
        total += c > 0 ? static_cast<uint32_t>(c) : 0;
        plain &= c >= -1;
    }
    if (!plain || low_count >= table_size || total != table_size - low_count)
        return spread_one_by_one(cell_symbol, normalized, max_symbol, table_log);

    // The symbols in spread order, each repeated count times: 8-byte stores, each symbol's first
    // store overwriting the overshoot of the previous one (hence 8 bytes of slack).
    uint8_t ordered[(size_t{1} << ENTROPY_MAX_TABLE_LOG) + 8];
    uint32_t filled = 0;
    for (uint32_t s = 0; s <= max_symbol; ++s) {
        const int32_t c = normalized[s];
        const uint64_t v = uint64_t{s} * 0x0101010101010101u;
        std::memcpy(ordered + filled, &v, 8);
        for (int32_t i = 8; i < c; i += 8) std::memcpy(ordered + filled + i, &v, 8);
        filled += c > 0 ? static_cast<uint32_t>(c) : 0;
    }
    std::memset(ordered + filled, 0, 8);

    // One lap of the step visits every cell once; the j-th cell at or below `high` in that order
    // gets the j-th symbol, as the one-by-one spread gives it. Cells above `high` get a stray
    // symbol (at most ordered[total], a zero of the slack), overwritten by the less-than-one symbols.
    const uint32_t high = table_size - 1 - low_count;
    const uint32_t mask = table_size - 1;
    const uint32_t step = entropy_spread_step(table_size);
    uint32_t position = 0;
    if (low_count == 0) {
        for (uint32_t j = 0; j < table_size; j += 4) {
            cell_symbol[position] = ordered[j];
            cell_symbol[(position + step) & mask] = ordered[j + 1];
            cell_symbol[(position + 2 * step) & mask] = ordered[j + 2];
            cell_symbol[(position + 3 * step) & mask] = ordered[j + 3];
            position = (position + 4 * step) & mask;
        }
        return 0;
    }
    // Four cells per round (T >= 512): their positions and the symbols' indexes from the round's
    // start, so that neither chain waits on the round's cells one by one.
    uint32_t j = 0;
    for (uint32_t k = 0; k < table_size; k += 4) {
        const uint32_t p1 = (position + step) & mask;
        const uint32_t p2 = (position + 2 * step) & mask;
        const uint32_t p3 = (position + 3 * step) & mask;
        const uint32_t in0 = position <= high ? 1 : 0;
        const uint32_t in1 = p1 <= high ? 1 : 0;
        const uint32_t in2 = p2 <= high ? 1 : 0;
        const uint32_t in3 = p3 <= high ? 1 : 0;
        cell_symbol[position] = ordered[j];
        cell_symbol[p1] = ordered[j + in0];
        cell_symbol[p2] = ordered[j + in0 + in1];
        cell_symbol[p3] = ordered[j + in0 + in1 + in2];
        j += (in0 + in1) + (in2 + in3);
        position = (position + 4 * step) & mask;
    }
    uint32_t top = table_size - 1;
    for (uint32_t s = 0; s <= max_symbol; ++s)
        if (normalized[s] == -1) cell_symbol[top--] = static_cast<uint8_t>(s);
    return 0;
}

}  // namespace tilepress::detail
