// The spread of the symbols over the table cells, shared by the encoding and decoding tables.
#include <cstring>

#include "entropy/entropy_internal.hpp"

namespace tilepress::detail {

namespace {

constexpr uint32_t FAST_SPREAD_MIN = 512;

// The cells of one lap of the spread step for every table log from FAST_SPREAD_MIN cells up, in
// visiting order, made on first use (thread-safe) and shared by every call after it.
struct SpreadLaps {
    uint16_t cells[2 << ENTROPY_MAX_TABLE_LOG];  // lap of 2^L cells from offset 2^L
};

const uint16_t* spread_lap(uint32_t table_log) {
    static const SpreadLaps laps = [] {
        SpreadLaps l{};
        for (uint32_t log = 9; log <= ENTROPY_MAX_TABLE_LOG; ++log) {
            const uint32_t size = uint32_t{1} << log;
            const uint32_t step = entropy_spread_step(size);
            uint32_t position = 0;
            for (uint32_t k = 0; k < size; ++k) {
                l.cells[size + k] = static_cast<uint16_t>(position);
                position = (position + step) & (size - 1);
            }
        }
        return l;
    }();
    return laps.cells + (size_t{1} << table_log);
}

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
    // symbol (at most ordered[total], a zero of the slack), overwritten by the less-than-one
    // symbols. The lap's cells come from a table made once per table log, so the loop carries
    // no position arithmetic, only the count of cells filled.
    const uint32_t high = table_size - 1 - low_count;
    const uint16_t* lap = spread_lap(table_log);
    if (low_count == 0) {
        for (uint32_t k = 0; k < table_size; k += 4) {
            cell_symbol[lap[k]] = ordered[k];
            cell_symbol[lap[k + 1]] = ordered[k + 1];
            cell_symbol[lap[k + 2]] = ordered[k + 2];
            cell_symbol[lap[k + 3]] = ordered[k + 3];
        }
        return 0;
    }
    uint32_t j = 0;
    for (uint32_t k = 0; k < table_size; k += 4) {
        const uint32_t p0 = lap[k];
        const uint32_t p1 = lap[k + 1];
        const uint32_t p2 = lap[k + 2];
        const uint32_t p3 = lap[k + 3];
        cell_symbol[p0] = ordered[j];
        j += p0 <= high ? 1 : 0;
        cell_symbol[p1] = ordered[j];
        j += p1 <= high ? 1 : 0;
        cell_symbol[p2] = ordered[j];
        j += p2 <= high ? 1 : 0;
        cell_symbol[p3] = ordered[j];
        j += p3 <= high ? 1 : 0;
    }
    uint32_t top = table_size - 1;
    for (uint32_t s = 0; s <= max_symbol; ++s)
        if (normalized[s] == -1) cell_symbol[top--] = static_cast<uint8_t>(s);
    return 0;
}

}  // namespace tilepress::detail
