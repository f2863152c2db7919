// Row filters as PNG encoders use them: each row of a plane becomes a filter byte and the row's
// bytes less a prediction from the pixel to the left, the one above, or both (mod 256), so that
// flat areas and repeated rows turn into runs of zeros that a general-purpose coder takes well.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tilepress::detail {

enum class RowFilter : uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };
inline constexpr uint8_t ROW_FILTER_COUNT = 5;

// How the encoder picks each row's filter: one for every row, or per row the filter whose
// residuals, read as signed bytes, have the smallest sum of magnitudes.
enum class FilterChoice : uint8_t { none, sub, up, average, paeth, adaptive };

// Filters the `n` bytes at `row` (pixels of `bpp` bytes) with `filter`: out[i] = row[i] less the
// prediction. `above` is the row before it, or null for the first row of a band (taken as zeros).
void filter_row(RowFilter filter, const uint8_t* row, const uint8_t* above, size_t n, uint32_t bpp, uint8_t* out);

// Writes the filter byte and the filtered row (n + 1 bytes) at `out`, the filter picked by `choice`.
void filter_row_chosen(FilterChoice choice, const uint8_t* row, const uint8_t* above, size_t n, uint32_t bpp,
                       uint8_t* out);

// Restores a row in place: `row` holds the residuals of `filter` and becomes the samples. False
// for a filter byte outside 0..4.
[[nodiscard]] bool unfilter_row(uint8_t filter, uint8_t* row, const uint8_t* above, size_t n, uint32_t bpp);

}  // namespace tilepress::detail
