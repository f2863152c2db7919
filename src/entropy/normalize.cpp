// Table log choice and the scaling of a block's counts to a table of 2^L cells.
#include "entropy/entropy_internal.hpp"

namespace tilepress::detail {

namespace {

// A provisional share p below 8 is rounded up when its fraction, in units of 2^-20 of a cell,
// exceeds round_up_thresholds[p].
constexpr uint32_t round_up_thresholds[8] = {0, 473195, 504333, 520860, 550000, 700000, 750000, 830000};

// The smallest table log that gives every present value a cell and keeps the shares meaningful.
uint32_t minimum_table_log(uint32_t n, uint32_t max_symbol) {
    const uint32_t by_size = entropy_highbit(n) + 1;
    const uint32_t by_symbols = entropy_highbit(max_symbol) + 2;
    return by_size < by_symbols ? by_size : by_symbols;
}

}  // namespace

uint32_t entropy_optimal_table_log(uint32_t max_table_log, uint32_t n, uint32_t max_symbol) {
    uint32_t table_log = max_table_log;
    const uint32_t size_limit = entropy_highbit(n - 1) - 2;  // wraps for n <= 4: no limit then
    if (size_limit < table_log) table_log = size_limit;
    const uint32_t minimum = minimum_table_log(n, max_symbol);
    if (minimum > table_log) table_log = minimum;
    if (table_log < ENTROPY_MIN_TABLE_LOG) table_log = ENTROPY_MIN_TABLE_LOG;
    if (table_log > ENTROPY_MAX_TABLE_LOG) table_log = ENTROPY_MAX_TABLE_LOG;
    return table_log;
}

uint32_t entropy_normalize_counts(int16_t* normalized, uint32_t table_log, const uint32_t* counts, uint32_t n,
                                  uint32_t max_symbol) {
    if (table_log < ENTROPY_MIN_TABLE_LOG) return ERR_GENERIC;
    if (table_log > ENTROPY_MAX_TABLE_LOG) return ERR_TABLE_LOG_TOO_LARGE;
    if (table_log < minimum_table_log(n, max_symbol)) return ERR_GENERIC;

    // share = count * 2^L / n in fixed point: x = count * floor(2^62 / n), p = x >> (62 - L).
    const uint32_t scale = 62 - table_log;
    const uint64_t step = (uint64_t{1} << 62) / n;
    const uint64_t unit = uint64_t{1} << (scale - 20);
    const uint32_t low = n >> table_log;
    int32_t remaining = int32_t{1} << table_log;
    uint32_t largest = 0;
    int16_t largest_share = 0;

    for (uint32_t s = 0; s <= max_symbol; ++s) {
        const uint32_t c = counts[s];
        if (c == n) return 0;
        if (c == 0) {
            normalized[s] = 0;
        } else if (c <= low) {
            normalized[s] = -1;
            remaining -= 1;
        } else {
            const uint64_t x = uint64_t{c} * step;
            auto p = static_cast<int16_t>(x >> scale);
            if (p < 8 && x - (static_cast<uint64_t>(p) << scale) > unit * round_up_thresholds[p]) ++p;
            if (p > largest_share) {
                largest_share = p;
                largest = s;
            }
            normalized[s] = p;
            remaining -= p;
        }
    }

    if (-remaining >= (normalized[largest] >> 1)) {
        const uint32_t r = entropy_normalize_fallback(normalized, table_log, counts, n, max_symbol);
        if (entropy_is_error(r)) return r;
    } else {
        normalized[largest] = static_cast<int16_t>(normalized[largest] + remaining);
    }
    return table_log;
}

uint32_t entropy_normalize_fallback(int16_t* normalized, uint32_t table_log, const uint32_t* counts, uint32_t n,
                                    uint32_t max_symbol) {
    constexpr int16_t UNASSIGNED = -2;
    const uint32_t low = n >> table_log;
    uint32_t one_state_limit = (3 * n) >> (table_log + 1);
    uint32_t assigned = 0;
    uint32_t rest = n;

    for (uint32_t s = 0; s <= max_symbol; ++s) {
        const uint32_t c = counts[s];
        if (c == 0) {
            normalized[s] = 0;
        } else if (c <= low) {
            normalized[s] = -1;
            ++assigned;
            rest -= c;
        } else if (c <= one_state_limit) {
            normalized[s] = 1;
            ++assigned;
            rest -= c;
        } else {
            normalized[s] = UNASSIGNED;
        }
    }
    const uint32_t table_size = uint32_t{1} << table_log;
    uint32_t to_distribute = table_size - assigned;

    if (rest / to_distribute > one_state_limit) {
        // The values left are still large for their share: give one state to those near the limit.
        one_state_limit = (3 * rest) / (2 * to_distribute);
        for (uint32_t s = 0; s <= max_symbol; ++s) {
            if (normalized[s] == UNASSIGNED && counts[s] <= one_state_limit) {
                normalized[s] = 1;
                ++assigned;
                rest -= counts[s];
            }
        }
        to_distribute = table_size - assigned;
    }

    if (assigned == max_symbol + 1) {
        // Every value got one state: the most frequent one (lowest on ties) takes the rest.
        uint32_t largest = 0;
        for (uint32_t s = 1; s <= max_symbol; ++s)
            if (counts[s] > counts[largest]) largest = s;
        normalized[largest] = static_cast<int16_t>(normalized[largest] + to_distribute);
        return 0;
    }

    if (rest == 0) {
        // Nothing left to share in proportion: one state at a time to the positive entries, in turn.
        for (uint32_t s = 0; to_distribute > 0; s = (s == max_symbol ? 0 : s + 1)) {
            if (normalized[s] > 0) {
                ++normalized[s];
                --to_distribute;
            }
        }
        return 0;
    }

    const uint32_t shift = 62 - table_log;
    const uint64_t mid = (uint64_t{1} << (shift - 1)) - 1;
    const uint64_t rate = ((uint64_t{to_distribute} << shift) + mid) / rest;
    uint64_t acc = mid;
    for (uint32_t s = 0; s <= max_symbol; ++s) {
        if (normalized[s] != UNASSIGNED) continue;
        const uint64_t end = acc + counts[s] * rate;
        const uint32_t share = static_cast<uint32_t>(end >> shift) - static_cast<uint32_t>(acc >> shift);
        if (share < 1) return ERR_GENERIC;
        normalized[s] = static_cast<int16_t>(share);
        acc = end;
    }
    return 0;
}

}  // namespace tilepress::detail
