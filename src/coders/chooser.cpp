// The chooser's estimate, from two rows spread through each unit of 128 (each with the row above
// it, every other pixel counted). The image archive's cost is taken as the order-0 entropy of the
// median predictor's residuals (green, red less green, blue less green) plus 0.4 bits a pixel:
// measured on photographs, screenshots and text pages, the archive's tiles cost that much more
// than the entropy says. zstd's cost is measured: zstd at a fast level of the sample rows, scaled
// down on flat content for the context a whole band gives it. Photograph-like units (under 40 % of
// the residuals 0, and no repeats of 4 pixels in a row) skip the zstd trial. zstd must win a unit
// by 10 %, and the picture by 3 %, or the picture stays one image archive; in a picture that takes
// zstd every flat unit goes with it. Flat bands code their rows as they are, others filtered.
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
constexpr double REPEAT_SHARE = 0.2;
constexpr double SCREEN_ZERO_SHARE = 0.8;  // units this repetitive try zstd whatever their zeros
constexpr double PLAIN_ZERO_SHARE = 0.5;  // zstd bands this flat take their rows unfiltered
constexpr double UNIT_MARGIN = 0.9;
constexpr double PICTURE_MARGIN = 0.97;
constexpr int ESTIMATE_LEVEL = -5;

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

// Counts the median predictor's residuals of every other pixel of `row` (above it `above`, or
// null) into `hist`: green (the one channel of grey), red less green, blue less green. Two sets
// of counts, taken in turn, so that runs of one residual do not wait on one counter.
void count_residuals(const uint8_t* row, const uint8_t* above, int32_t width, uint32_t channels,
                     uint32_t (&hist)[2][3][256]) {
    if (above != nullptr && channels == 3 && width >= 3) {
        // The common case without a branch a pixel: RGB with a row above, from the third pixel on.
        for (int32_t x = 2; x < width; x += 2) {
            const uint8_t* p = row + 3 * x;
            const uint8_t* u = above + 3 * x;
            const uint8_t r = static_cast<uint8_t>(p[0] - median_prediction(p[-3], u[0], u[-3]));
            const uint8_t g = static_cast<uint8_t>(p[1] - median_prediction(p[-2], u[1], u[-2]));
            const uint8_t b = static_cast<uint8_t>(p[2] - median_prediction(p[-1], u[2], u[-1]));
            uint32_t (&h)[3][256] = hist[(x >> 1) & 1];
            ++h[0][g];
            ++h[1][static_cast<uint8_t>(r - g)];
            ++h[2][static_cast<uint8_t>(b - g)];
        }
        width = 1;  // the first pixel as below
    }
    const uint32_t green = channels == 3 ? 1 : 0;
    for (int32_t x = 0; x < width; x += 2) {
        uint8_t e[3] = {0, 0, 0};
        for (uint32_t c = 0; c < channels; ++c) {
            const size_t i = static_cast<size_t>(x) * channels + c;
            const uint8_t b = above != nullptr ? above[i] : (x > 0 ? row[i - channels] : 0);
            const uint8_t a = x > 0 ? row[i - channels] : b;
            const uint8_t d = x > 0 && above != nullptr ? above[i - channels] : b;
            e[c] = static_cast<uint8_t>(row[i] - median_prediction(a, b, d));
        }
        uint32_t (&h)[3][256] = hist[(x >> 1) & 1];
        ++h[0][e[green]];
        if (channels == 3) {
            ++h[1][static_cast<uint8_t>(e[0] - e[1])];
            ++h[2][static_cast<uint8_t>(e[2] - e[1])];
        }
    }
}

// The share of a row's pixels at which the next 4 pixels (12 bytes of RGB, 4 of grey) already
// occurred earlier in the row: a picture tiled or repeated across, which only zstd codes well. A
// table of the last place of each hash of 4 bytes, checked for the whole 12.
double repeat_share(const uint8_t* row, int32_t width, uint32_t channels, uint32_t (&last)[4096]) {
    const size_t window = 4 * static_cast<size_t>(channels);
    const size_t bytes = static_cast<size_t>(width) * channels;
    if (bytes < 2 * window) return 0;
    std::memset(last, 0xff, sizeof last);
    uint32_t repeats = 0;
    uint32_t tried = 0;
    for (size_t i = 0; i + window <= bytes; i += channels, ++tried) {
        uint32_t word;
        std::memcpy(&word, row + i, 4);
        const uint32_t h = (word * 2654435761u) >> 20;
        const uint32_t before = last[h];
        // A run of one value is not a repeat worth zstd's trial: the median predictor takes it.
        if (before != UINT32_MAX && i - before >= window && std::memcmp(row + before, row + i, window) == 0)
            ++repeats;
        last[h] = static_cast<uint32_t>(i);
    }
    return tried > 0 ? static_cast<double>(repeats) / tried : 0;
}

// The bits of the residuals counted (`total` pixels), and the share of them that are 0.
double residual_bits(uint32_t (&hist)[2][3][256], uint32_t total, uint32_t channels, double& zero_share) {
    const uint32_t planes = channels == 3 ? 3 : 1;
    double bits = 0;
    uint32_t zeros = 0;
    for (uint32_t c = 0; c < planes; ++c) {
        for (int v = 0; v < 256; ++v) hist[0][c][v] += hist[1][c][v];
        zeros += hist[0][c][0];
        bits += entropy_bits(hist[0][c], total);
    }
    zero_share = total > 0 ? static_cast<double>(zeros) / (static_cast<double>(total) * planes) : 0;
    return bits;
}

}  // namespace

CoderSettings band_settings(const Options& options) {
    CoderSettings s;
    s.options = options;
    s.filters = FilterChoice::adaptive;
    // Measured on text pages: level 19 with long-distance matching is 0.6 % smaller than level
    // 19 alone, at its speed (level 22 gains as much at twice the time).
    s.zstd_level = options.effort >= 4 ? 19 : options.effort == 3 ? 9 : 3;
    s.long_distance = options.effort >= 4;
    return s;
}

UnitEstimate estimate_unit(const ColourRows& rows, int32_t first, int32_t count, bool try_zstd, CoderScratch& scratch,
                           std::vector<uint8_t>& work) {
    UnitEstimate e;
    if (count <= 0 || rows.width <= 0) return e;
    // SAMPLE_ROWS rows spread through the unit (text lines and the gaps between them both show),
    // each with the row above it.
    const int32_t sample = std::min(SAMPLE_ROWS, count);
    const size_t row_bytes = static_cast<size_t>(rows.width) * rows.channels;
    work.resize(row_bytes * static_cast<size_t>(2 * sample + 1));
    uint8_t* scratch_row = work.data() + row_bytes * static_cast<size_t>(2 * sample);
    uint32_t hist[2][3][256] = {};
    uint32_t last[4096];
    uint32_t counted = 0;
    int32_t fetched = 0;
    for (int32_t i = 0; i < sample; ++i) {
        const int32_t y = first + static_cast<int32_t>((2 * i + 1) * static_cast<int64_t>(count) / (2 * sample));
        const bool has_above = y > 0;
        for (int32_t k = has_above ? -1 : 0; k <= 0; ++k) {
            uint8_t* to = work.data() + static_cast<size_t>(fetched++) * row_bytes;
            const uint8_t* r = rows.row(rows.context, y + k, scratch_row);
            std::memcpy(to, r, row_bytes);
        }
        const uint8_t* row = work.data() + static_cast<size_t>(fetched - 1) * row_bytes;
        count_residuals(row, has_above ? row - row_bytes : nullptr, rows.width, rows.channels, hist);
        counted += static_cast<uint32_t>((rows.width + 1) / 2);
        if (i == 0) e.repeat_share = repeat_share(row, rows.width, rows.channels, last);
    }
    const double scale = static_cast<double>(count) / sample;
    const double pixel_scale = static_cast<double>(sample) * rows.width / std::max<uint32_t>(counted, 1);
    const double bits = residual_bits(hist, counted, rows.channels, e.zero_share) * pixel_scale;
    e.image = (bits / 8 + IMAGE_BITS_PER_PIXEL / 8 * rows.width * sample) * scale;
    // Photograph-like units skip the zstd trial unless the caller asks for it regardless.
    if (!zstd_codings_available() ||
        !(try_zstd || e.zero_share >= PHOTO_ZERO_SHARE || e.repeat_share >= REPEAT_SHARE))
        return e;
    CoderSettings settings;
    settings.zstd_level = ESTIMATE_LEVEL;
    // zstd of the sample rows themselves (without the rows above them, when each has one).
    PlaneView plane{work.data(), rows.width, fetched, rows.channels, row_bytes};
    if (fetched == 2 * sample) plane = PlaneView{work.data() + row_bytes, rows.width, sample, rows.channels, 2 * row_bytes};
    std::vector<uint8_t> coded;
    if (!encode_plane(LayerCoding::zstd, plane, coded, settings, scratch, "sample").ok) return e;
    e.zstd_plain = static_cast<double>(coded.size()) * count / plane.rows;
    e.zstd_tried = true;
    return e;
}

Status choose_bands(const ColourRows& rows, const Options& options, std::vector<BandChoice>& bands) {
    bands.clear();
    CoderScratch scratch;
    std::vector<uint8_t> work;
    const bool may_zstd = options.effort >= 2 && zstd_codings_available() && rows.width > 0;
    struct Unit {
        int32_t rows;
        LayerCoding coding;
        double zero_share;
    };
    std::vector<Unit> units;
    double image_total = 0;
    double chosen_total = 0;
    bool zstd_seen = false;
    for (int32_t first = 0; first < rows.height; first += BAND_UNIT_ROWS) {
        const int32_t count = std::min(BAND_UNIT_ROWS, rows.height - first);
        UnitEstimate e = estimate_unit(rows, first, count, may_zstd && zstd_seen, scratch, work);
        if (!may_zstd) e.zstd_tried = false;
        image_total += e.image;
        // zstd's band sees far more than the sample's rows: on flat content (screens, text) it finds
        // the glyphs and lines repeated that a few rows cannot show.
        // Measured on screenshots of terminals and text (anti-aliased) and on text pages: a band's
        // zstd is 2 to 6 times smaller than the sample's where 90 % of the residuals are 0.
        const double context = e.zero_share >= 0.9    ? 0.4
                               : e.zero_share >= 0.85 ? 0.5
                               : e.zero_share >= 0.75 ? 0.75
                                                      : 1.0;
        const double zstd = e.zstd_plain * context;
        LayerCoding coding = LayerCoding::image;
        if (e.zstd_tried && zstd < UNIT_MARGIN * e.image) {
            coding = LayerCoding::zstd_rows;
            zstd_seen = true;
            chosen_total += zstd;
        } else {
            chosen_total += e.image;
        }
        units.push_back(Unit{count, coding, e.zero_share});
    }
    // Not worth a banded picture: one image archive, as a picture of one band.
    if (!(chosen_total < PICTURE_MARGIN * image_total)) {
        for (int32_t first = 0; first < rows.height; first += MAX_BAND_ROWS)
            bands.push_back(BandChoice{std::min(MAX_BAND_ROWS, rows.height - first), LayerCoding::image,
                                       FilterChoice::adaptive});
        return status_ok();
    }
    // In a picture that takes zstd, flat units (screens, text) go with it even where their own
    // estimate says otherwise: a zstd band cut by an image band loses what it had seen, which the
    // estimate of one unit cannot count.
    for (Unit& u : units)
        if (u.zero_share >= SCREEN_ZERO_SHARE) u.coding = LayerCoding::zstd_rows;
    double zeros = 0;  // per zstd band, its units' shares of zeros, summed
    int32_t count = 0;
    auto close_band = [&] {
        // Flat bands take their rows as they are, without filter bytes: zstd's matches then run
        // across the ends of rows (text copied from a line above at any offset), which the bytes
        // between rows would cut (10 % more on a text page at level 3).
        if (!bands.empty() && bands.back().colour == LayerCoding::zstd_rows && zeros >= PLAIN_ZERO_SHARE * count) {
            bands.back().colour = LayerCoding::zstd;
            bands.back().filters = FilterChoice::none;
        }
        zeros = 0;
        count = 0;
    };
    for (const Unit& u : units) {
        const bool joins = !bands.empty() && bands.back().colour == u.coding &&
                           (streams_rows(u.coding) || bands.back().rows + u.rows <= MAX_BAND_ROWS);
        if (!joins) {
            close_band();
            bands.push_back(BandChoice{0, u.coding, FilterChoice::adaptive});
        }
        bands.back().rows += u.rows;
        zeros += u.zero_share;
        ++count;
    }
    close_band();
    return status_ok();
}

bool all_image(const std::vector<BandChoice>& bands) {
    for (const BandChoice& b : bands)
        if (b.colour != LayerCoding::image) return false;
    return true;
}

}  // namespace tilepress::detail
