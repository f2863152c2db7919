// Row filters: the five predictions of PNG, and their inverses.
#include "coders/row_filter.hpp"

#include <cstdlib>
#include <cstring>

namespace tilepress::detail {

namespace {

// Picks whichever of left (a), above (b) and above-left (c) lies nearest to a + b - c, worked in
// int so that nothing wraps. Ties go to a, then b; both directions share this function, since a
// different tie order would restore other samples. With a=50, b=80, c=60, p is 70, the distances
// are 20, 10 and 10, and b wins.
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// The magnitude of a residual read as a signed byte: how far from zero it is.
inline uint32_t cost(uint8_t v) { return v < 128 ? v : 256u - v; }

}  // namespace

// Predictions read the original samples in `row` and `above`, so `out` must not overlap either of
// them.
void filter_row(RowFilter filter, const uint8_t* row, const uint8_t* above, size_t n, uint32_t bpp, uint8_t* out) {
    // The first pixel has no left neighbour; the clamp keeps a row shorter than one pixel within
    // its n bytes.
    const size_t lead = bpp < n ? bpp : n;
    switch (filter) {
        case RowFilter::none:
            std::memcpy(out, row, n);
            return;
        case RowFilter::sub:
            std::memcpy(out, row, lead);
            for (size_t i = bpp; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
            return;
        case RowFilter::up:
            if (above == nullptr) std::memcpy(out, row, n);
            else
                for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - above[i]);
            return;
        case RowFilter::average:
            if (above == nullptr) {
                std::memcpy(out, row, lead);
                for (size_t i = bpp; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - (row[i - bpp] >> 1));
                return;
            }
            for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(row[i] - (above[i] >> 1));
            // The sum is an int, so its ninth bit survives the halving: 200 and 101 predict 150.
            for (size_t i = bpp; i < n; ++i)
                out[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + above[i]) >> 1));
            return;
        case RowFilter::paeth:
            if (above == nullptr) {  // with no row above, paeth predicts the left neighbour
                filter_row(RowFilter::sub, row, above, n, bpp, out);
                return;
            }
            // With left and above-left taken as zero, paeth always yields the byte above.
            for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(row[i] - above[i]);
            for (size_t i = bpp; i < n; ++i)
                out[i] = static_cast<uint8_t>(row[i] - paeth(row[i - bpp], above[i], above[i - bpp]));
            return;
    }
}

void filter_row_chosen(FilterChoice choice, const uint8_t* row, const uint8_t* above, size_t n, uint32_t bpp,
                       uint8_t* out) {
    // The cast below relies on FilterChoice and RowFilter numbering the five filters alike.
    if (choice != FilterChoice::adaptive) {
        out[0] = static_cast<uint8_t>(choice);
        filter_row(static_cast<RowFilter>(choice), row, above, n, bpp, out + 1);
        return;
    }
    // Each filter in turn into out + 1; the best so far is kept by filtering it again at the end
    // only when a later one was tried after it (the last tried is what out + 1 holds).
    uint32_t best_cost = UINT32_MAX;
    uint8_t best = 0;
    for (uint8_t f = 0; f < ROW_FILTER_COUNT; ++f) {
        filter_row(static_cast<RowFilter>(f), row, above, n, bpp, out + 1);
        uint32_t sum = 0;
        // Summing stops once this filter can no longer win; residuals 3 and 254 cost 3 + 2 = 5.
        for (size_t i = 0; i < n && sum < best_cost; ++i) sum += cost(out[1 + i]);
        // Strictly less, so a tie keeps the lower-numbered filter.
        if (sum < best_cost) {
            best_cost = sum;
            best = f;
        }
    }
    out[0] = best;
    if (best != ROW_FILTER_COUNT - 1) filter_row(static_cast<RowFilter>(best), row, above, n, bpp, out + 1);
}

// Works upwards in place: by the time byte i is reached, row[i - bpp] is already a sample, as the
// prediction needs. `above` must likewise be restored already.
bool unfilter_row(uint8_t filter, uint8_t* row, const uint8_t* above, size_t n, uint32_t bpp) {
    const size_t lead = bpp < n ? bpp : n;
    switch (static_cast<RowFilter>(filter)) {
        case RowFilter::none:
            return true;
        case RowFilter::sub:
            // With bpp 1, residuals 10, 5, 250 become 10, 15, 9, the last being 265 mod 256.
            for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
            return true;
        case RowFilter::up:
            if (above != nullptr)
                for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + above[i]);
            return true;
        case RowFilter::average:
            if (above == nullptr) {
                for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + (row[i - bpp] >> 1));
                return true;
            }
            for (size_t i = 0; i < lead; ++i) row[i] = static_cast<uint8_t>(row[i] + (above[i] >> 1));
            for (size_t i = bpp; i < n; ++i)
                row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + above[i]) >> 1));
            return true;
        case RowFilter::paeth:
            // Mirrors the substitution in filter_row, where the stored filter byte still says
            // paeth.
            if (above == nullptr) return unfilter_row(static_cast<uint8_t>(RowFilter::sub), row, above, n, bpp);
            for (size_t i = 0; i < lead; ++i) row[i] = static_cast<uint8_t>(row[i] + above[i]);
            for (size_t i = bpp; i < n; ++i)
                row[i] = static_cast<uint8_t>(row[i] + paeth(row[i - bpp], above[i], above[i - bpp]));
            return true;
    }
    // Reached for filter bytes above 4, with the row left untouched.
    return false;
}

}  // namespace tilepress::detail
