// The chooser: which coding each band of a picture's colour takes, estimated from a sample of its
// rows, so that the choice costs a small part of the coding itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coders/coding.hpp"

namespace tilepress::detail {

// The chooser decides per unit of rows; bands join units of the same coding. A band whose layers
// restore row by row (zstd, stored) may be any height; any other holds at most MAX_BAND_ROWS rows,
// what a restoring reader keeps at a time.
inline constexpr int32_t BAND_UNIT_ROWS = 128;
inline constexpr int32_t MAX_BAND_ROWS = 256;

// Rows of the colour's plane (its high bytes at 16 bits) for the estimate: returns row y, as
// width x channels bytes, either in place or written into `scratch` (that many bytes).
struct ColourRows {
    const uint8_t* (*row)(void* context, int32_t y, uint8_t* scratch) = nullptr;
    void* context = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t channels = 3;
};

// What a unit would cost, in bytes, by the estimate.
struct UnitEstimate {
    double image = 0;         // the image archive
    double zstd_plain = 0;    // zstd of the rows as they are (0 when not tried)
    double zero_share = 0;    // the share of the median predictor's residuals that are 0
    double repeat_share = 0;  // the share of a sample row's pixels that start a repeat of 4 pixels
    bool zstd_tried = false;
};

struct BandChoice {
    int32_t rows = 0;
    LayerCoding colour = LayerCoding::image;
    FilterChoice filters = FilterChoice::adaptive;  // zstd_rows: how rows are filtered
};

// The zstd level and row filters of an effort (2: fast, 3: more, 4: the most).
[[nodiscard]] CoderSettings band_settings(const Options& options);

// The estimate of the unit of rows first .. first + count - 1.
// (zstd is tried where the unit looks flat enough, or always with `try_zstd`.)
[[nodiscard]] UnitEstimate estimate_unit(const ColourRows& rows, int32_t first, int32_t count, bool try_zstd,
                                         CoderScratch& scratch, std::vector<uint8_t>& work);


// The colour's coding for each band, top to bottom (rows adding up to the height). All image
// (one band or several) means the picture is best left to one image archive.
[[nodiscard]] Status choose_bands(const ColourRows& rows, const Options& options, std::vector<BandChoice>& bands);

// True when every band takes the image archive.
[[nodiscard]] bool all_image(const std::vector<BandChoice>& bands);

}  // namespace tilepress::detail
