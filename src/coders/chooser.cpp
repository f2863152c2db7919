// The chooser's estimate, from two rows in the middle of each unit of 64. The image archive's
// cost is taken as the order-0 entropy of each channel's residuals to the median predictor
// (green taken off red and blue where that is smaller) plus 0.4 bits a pixel: measured on
// photographs, screenshots and text pages, the archive's tiles cost that much more than the
// entropy says. zstd's cost is measured: zstd at a fast level of the sample's rows as they are (on flat
// content the rows as they are code smaller than filtered ones; a band under 50 % zeros is filtered). Photograph-like units (under 40 % of the residuals 0) skip the zstd trial, but
// one unit in sixteen is always tried, so that repeats that only zstd sees are still found. zstd
// must win by 10 %, and the picture as a whole by 3 %, or it stays one image archive.
#include "coders/chooser.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/status.hpp"

namespace tilepress::detail {

namespace {

constexpr int32_t SAMPLE_ROWS = 2;
constexpr double IMAGE_BITS_PER_PIXEL = 0.4;
constexpr double PHOTO_ZERO_SHARE = 0.4;
constexpr int32_t ALWAYS_TRY_EVERY = 16;
constexpr double PLAIN_ZERO_SHARE = 0.5;  // zstd bands this flat take their rows unfiltered
constexpr double UNIT_MARGIN = 0.9;
constexpr double PICTURE_MARGIN = 0.97;
constexpr int ESTIMATE_LEVEL = -1;

inline uint8_t median_prediction(uint8_t a, uint8_t b, uint8_t c) {
    const uint8_t lo = std::min(a, b);
    const uint8_t hi = std::max(a, b);
    if (c >= hi) return lo;
    if (c <= lo) return hi;
    return static_cast<uint8_t>(a + b - c);
}

// log2 to about 0.01, from the float's exponent and a quadratic in its mantissa: the estimate
// needs no more, and std::log2 would cost more than the rest of it.
inline float fast_log2(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    const float exponent = static_cast<float>(static_cast<int32_t>(bits >> 23) - 127);
    bits = (bits & 0x007fffffu) | 0x3f800000u;
    float m;
    std::memcpy(&m, &bits, 4);
    return exponent + (-0.34484843f * m + 2.02466578f) * m - 0.67487759f;
}

double entropy_bits(const uint32_t* histogram, uint32_t total) {
    if (total == 0) return 0;
    float sum = 0;
    for (int i = 0; i < 256; ++i)
        if (histogram[i] > 1) sum += static_cast<float>(histogram[i]) * fast_log2(static_cast<float>(histogram[i]));
    return std::max(0.0, total * static_cast<double>(fast_log2(static_cast<float>(total))) - sum);
}

// Bits of the median predictor's residuals of `count` rows at `rows` (packed, `above` the row
// before them or null), and how many of them are 0.
double residual_bits(const uint8_t* rows, const uint8_t* above, int32_t count, int32_t width, uint32_t channels,
                     double& zero_share) {
    uint32_t hist[5][256] = {};  // channels 0..2 as they are, then red and blue less green
    const size_t row_bytes = static_cast<size_t>(width) * channels;
    for (int32_t y = 0; y < count; ++y) {
        const uint8_t* r = rows + y * row_bytes;
        const uint8_t* u = y > 0 ? r - row_bytes : above;
        for (int32_t x = 0; x < width; ++x) {
            uint8_t e[3];
            for (uint32_t c = 0; c < channels; ++c) {
                const size_t i = static_cast<size_t>(x) * channels + c;
                const uint8_t b = u != nullptr ? u[i] : (x > 0 ? r[i - channels] : 0);
                const uint8_t a = x > 0 ? r[i - channels] : b;
                const uint8_t d = x > 0 && u != nullptr ? u[i - channels] : b;
                e[c] = static_cast<uint8_t>(r[i] - median_prediction(a, b, d));
                ++hist[c][e[c]];
            }
            if (channels == 3) {
                ++hist[3][static_cast<uint8_t>(e[0] - e[1])];
                ++hist[4][static_cast<uint8_t>(e[2] - e[1])];
            }
        }
    }
    const uint32_t total = static_cast<uint32_t>(count) * static_cast<uint32_t>(width);
    uint32_t zeros = 0;
    for (uint32_t c = 0; c < channels; ++c) zeros += hist[c][0];
    zero_share = total > 0 ? static_cast<double>(zeros) / (total * channels) : 0;
    if (channels == 1) return entropy_bits(hist[0], total);
    return entropy_bits(hist[1], total) + std::min(entropy_bits(hist[0], total), entropy_bits(hist[3], total)) +
           std::min(entropy_bits(hist[2], total), entropy_bits(hist[4], total));
}

}  // namespace

CoderSettings band_settings(const Options& options) {
    CoderSettings s;
    s.options = options;
    s.filters = FilterChoice::adaptive;
    s.zstd_level = options.effort >= 4 ? 19 : options.effort == 3 ? 9 : 3;
    return s;
}

UnitEstimate estimate_unit(const ColourRows& rows, int32_t first, int32_t count, bool try_zstd, CoderScratch& scratch,
                           std::vector<uint8_t>& work) {
    UnitEstimate e;
    if (count <= 0 || rows.width <= 0) return e;
    const int32_t sample = std::min(SAMPLE_ROWS, count);
    const int32_t from = first + (count - sample) / 2;
    const bool has_above = from > 0;
    const size_t row_bytes = static_cast<size_t>(rows.width) * rows.channels;
    const int32_t fetched = sample + (has_above ? 1 : 0);
    work.resize(row_bytes * static_cast<size_t>(fetched + 1));
    uint8_t* scratch_row = work.data() + row_bytes * static_cast<size_t>(fetched);
    for (int32_t i = 0; i < fetched; ++i) {
        const uint8_t* r = rows.row(rows.context, from - (has_above ? 1 : 0) + i, scratch_row);
        if (r != work.data() + i * row_bytes) std::memcpy(work.data() + i * row_bytes, r, row_bytes);
    }
    const uint8_t* sample_rows = work.data() + (has_above ? row_bytes : 0);
    const double scale = static_cast<double>(count) / sample;
    const double bits = residual_bits(sample_rows, has_above ? work.data() : nullptr, sample, rows.width,
                                      rows.channels, e.zero_share);
    e.image = (bits / 8 + IMAGE_BITS_PER_PIXEL / 8 * rows.width * sample) * scale;
    if (!try_zstd || !zstd_codings_available()) return e;
    CoderSettings settings;
    settings.zstd_level = ESTIMATE_LEVEL;
    PlaneView plane{work.data(), rows.width, fetched, rows.channels, row_bytes};
    std::vector<uint8_t> coded;
    const double zstd_scale = static_cast<double>(count) / fetched;
    if (!encode_plane(LayerCoding::zstd, plane, coded, settings, scratch, "sample").ok) return e;
    e.zstd_plain = static_cast<double>(coded.size()) * zstd_scale;
    e.zstd_tried = true;
    return e;
}

Status choose_bands(const ColourRows& rows, const Options& options, std::vector<BandChoice>& bands) {
    bands.clear();
    CoderScratch scratch;
    std::vector<uint8_t> work;
    const bool may_zstd = options.effort >= 2 && zstd_codings_available() && rows.width > 0;
    double image_total = 0;
    double chosen_total = 0;
    bool zstd_seen = false;
    // Per band of zstd units: the share of zeros in its units, summed.
    double zeros = 0;
    int32_t units = 0;
    int32_t unit = 0;
    for (int32_t first = 0; first < rows.height; first += BAND_UNIT_ROWS, ++unit) {
        const int32_t count = std::min(BAND_UNIT_ROWS, rows.height - first);
        LayerCoding coding = LayerCoding::image;
        UnitEstimate e = estimate_unit(rows, first, count, false, scratch, work);
        if (may_zstd && (e.zero_share >= PHOTO_ZERO_SHARE || zstd_seen || unit % ALWAYS_TRY_EVERY == 0))
            e = estimate_unit(rows, first, count, true, scratch, work);  // (the rows are in the cache now)
        image_total += e.image;
        const double zstd = e.zstd_plain;
        if (e.zstd_tried && zstd < UNIT_MARGIN * e.image) {
            coding = LayerCoding::zstd_rows;
            zstd_seen = true;
            chosen_total += zstd;
        } else {
            chosen_total += e.image;
        }
        const bool joins = !bands.empty() && bands.back().colour == coding &&
                           (streams_rows(coding) || bands.back().rows + count <= MAX_BAND_ROWS);
        if (!joins) {
            if (!bands.empty() && bands.back().colour == LayerCoding::zstd_rows)
                bands.back().filters = zeros >= PLAIN_ZERO_SHARE * units ? FilterChoice::none : FilterChoice::adaptive;
            zeros = 0;
            units = 0;
            bands.push_back(BandChoice{0, coding, FilterChoice::adaptive});
        }
        bands.back().rows += count;
        zeros += e.zero_share;
        ++units;
    }
    if (!bands.empty() && bands.back().colour == LayerCoding::zstd_rows)
        bands.back().filters = zeros >= PLAIN_ZERO_SHARE * units ? FilterChoice::none : FilterChoice::adaptive;
    // Not worth a banded picture: one image archive, as a picture of one band.
    if (!(chosen_total < PICTURE_MARGIN * image_total)) {
        bands.clear();
        for (int32_t first = 0; first < rows.height; first += MAX_BAND_ROWS)
            bands.push_back(BandChoice{std::min(MAX_BAND_ROWS, rows.height - first), LayerCoding::image,
                                       FilterChoice::adaptive});
    }
    return status_ok();
}

bool all_image(const std::vector<BandChoice>& bands) {
    for (const BandChoice& b : bands)
        if (b.colour != LayerCoding::image) return false;
    return true;
}

}  // namespace tilepress::detail
