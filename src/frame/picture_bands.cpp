// Pictures in bands of rows: each band's layers coded with whatever suits them (the image archive
// for photographs, zstd of the rows for screens and text), restored band after band in order.
#include <algorithm>
#include <cstring>

#include "coders/chooser.hpp"
#include "coders/coding.hpp"
#include "common/endian.hpp"
#include "common/restore_limits.hpp"
#include "common/status.hpp"
#include "tilepress/frame.h"

namespace tilepress {

using namespace detail;

namespace {

constexpr size_t TABLE_HEAD = 12;   // width, height, bands
constexpr size_t BAND_HEAD = 4;     // rows
constexpr size_t LAYER_ENTRY = 5;   // coding, size
// At effort 2, pictures up to these sizes of their colour plane: zstd bands at level 9, and the
// single image archive tried against the bands.
constexpr uint64_t LEVEL_9_BYTES = uint64_t{4} << 20;
constexpr uint64_t SINGLE_CHECK_BYTES = uint64_t{1} << 20;
constexpr uint64_t PALETTE_MIN_BYTES = uint64_t{64} << 10;

bool valid_kind(uint32_t channels, uint32_t depth) { return channels >= 1 && channels <= 4 && (depth == 8 || depth == 16); }
bool has_alpha(uint32_t channels) { return channels == 2 || channels == 4; }
uint32_t colour_channels(uint32_t channels) { return channels >= 3 ? 3 : 1; }

// The layers of a band, in their order: colour, colour's low bytes, alpha, alpha's low bytes.
struct LayerShape {
    uint32_t first = 0;  // the first channel
    uint32_t count = 1;  // channels
    bool low = false;    // the low bytes (16 bits)
    int high = -1;       // the layer whose plane same_as_high copies, or -1
};

uint32_t layer_shapes(uint32_t channels, uint32_t depth, LayerShape* shapes) {
    const uint32_t colour = colour_channels(channels);
    uint32_t n = 0;
    shapes[n++] = LayerShape{0, colour, false, -1};
    if (depth == 16) shapes[n++] = LayerShape{0, colour, true, 0};
    if (has_alpha(channels)) {
        const int alpha = static_cast<int>(n);
        shapes[n++] = LayerShape{channels - 1, 1, false, -1};
        if (depth == 16) shapes[n++] = LayerShape{channels - 1, 1, true, alpha};
    }
    return n;
}

size_t packed_row(const SampleView& v) { return static_cast<size_t>(v.width) * v.channels * (v.depth / 8); }
size_t row_stride(const SampleView& v) { return v.stride != 0 ? v.stride : packed_row(v); }
const uint8_t* row_at(const SampleView& v, int32_t y) {
    return static_cast<const uint8_t*>(v.samples) + static_cast<size_t>(y) * row_stride(v);
}

// One row of a layer's plane: the layer's channels of each pixel, their high (or low) byte.
void layer_row(const SampleView& v, const LayerShape& shape, int32_t y, uint8_t* out) {
    const uint8_t* row = row_at(v, y);
    for (int32_t x = 0; x < v.width; ++x) {
        const size_t at = static_cast<size_t>(x) * v.channels + shape.first;
        for (uint32_t c = 0; c < shape.count; ++c) {
            if (v.depth == 8) *out++ = row[at + c];
            else {
                uint16_t s;
                std::memcpy(&s, row + 2 * (at + c), 2);
                *out++ = static_cast<uint8_t>(shape.low ? s : s >> 8);
            }
        }
    }
}

// Puts a layer's row back into the samples of a row.
void put_layer_row(uint32_t channels, uint32_t depth, int32_t width, const LayerShape& shape, const uint8_t* plane,
                   uint8_t* row) {
    if (depth == 8 && shape.count == channels) {
        std::memcpy(row, plane, static_cast<size_t>(width) * channels);
        return;
    }
    for (int32_t x = 0; x < width; ++x) {
        const size_t at = static_cast<size_t>(x) * channels + shape.first;
        for (uint32_t c = 0; c < shape.count; ++c) {
            const uint8_t b = *plane++;
            if (depth == 8) row[at + c] = b;
            else {
                uint16_t s;
                std::memcpy(&s, row + 2 * (at + c), 2);
                s = shape.low ? static_cast<uint16_t>((s & 0xff00) | b) : static_cast<uint16_t>((s & 0x00ff) | b << 8);
                std::memcpy(row + 2 * (at + c), &s, 2);
            }
        }
    }
}

const uint8_t* colour_row(void* context, int32_t y, uint8_t* scratch) {
    const SampleView& v = *static_cast<const SampleView*>(context);
    if (v.channels == 3 && v.depth == 8) return row_at(v, y);
    LayerShape colour{0, colour_channels(v.channels), false, -1};
    layer_row(v, colour, y, scratch);
    return scratch;
}

// The plane of `shape` for rows first .. first + rows - 1: the samples themselves for 8-bit RGB's
// colour, otherwise gathered into `copy`.
PlaneView band_plane(const SampleView& v, const LayerShape& shape, int32_t first, int32_t rows,
                     std::vector<uint8_t>& copy) {
    PlaneView p;
    p.width = v.width;
    p.rows = rows;
    p.channels = shape.count;
    if (v.channels == 3 && v.depth == 8) {
        p.data = row_at(v, first);
        p.stride = row_stride(v);
        return p;
    }
    const size_t row = static_cast<size_t>(v.width) * shape.count;
    copy.resize(row * static_cast<size_t>(rows));
    for (int32_t y = 0; y < rows; ++y) layer_row(v, shape, first + y, copy.data() + y * row);
    p.data = copy.data();
    p.stride = row;
    return p;
}

// The layer of a band other than the colour: the smallest of the codings a band of its height
// may take (only those that restore row by row in a band over MAX_BAND_ROWS).
Status code_other_layer(const PlaneView& plane, const std::vector<uint8_t>* high, bool long_band,
                        const CoderSettings& settings, CoderScratch& scratch, LayerCoding& coding,
                        std::vector<uint8_t>& out, const std::string& name) {
    std::vector<uint8_t> packed;
    if (high != nullptr && high->size() == plane_row_bytes(plane) * static_cast<size_t>(plane.rows)) {
        bool same = true;
        for (int32_t y = 0; y < plane.rows && same; ++y)
            same = std::memcmp(plane.data + y * plane.stride, high->data() + y * plane_row_bytes(plane),
                               plane_row_bytes(plane)) == 0;
        if (same) {
            coding = LayerCoding::same_as_high;
            out.clear();
            return status_ok();
        }
    }
    std::vector<LayerCoding> tries;
    if (zstd_codings_available()) tries = {LayerCoding::zstd_rows, LayerCoding::zstd};
    if (!long_band) {
        tries.push_back(LayerCoding::bytes_up);
        if (settings.options.effort >= 3) {
            tries.push_back(LayerCoding::bytes);
            tries.push_back(LayerCoding::image);
        }
    }
    tries.push_back(LayerCoding::stored);
    std::vector<uint8_t> candidate;
    bool have = false;
    for (LayerCoding c : tries) {
        const Status s = encode_plane(c, plane, candidate, settings, scratch, name);
        if (!s.ok) return s;
        if (!have || candidate.size() < out.size()) {
            out.swap(candidate);
            coding = c;
            have = true;
        }
    }
    return status_ok();
}

// A colour band coded by zstd, row by row. With the coding chosen, or both ways at once (the rows as they are and filtered), keeping the smaller, so that a band of any
// height is still read once.
struct ZstdBand {
    RowEncoder encoders[2];
    CoderScratch scratch[2];
    std::vector<uint8_t> out[2];
    LayerCoding codings[2] = {LayerCoding::zstd, LayerCoding::zstd_rows};
    int ways = 1;
};

Status zstd_band_open(ZstdBand& z, const BandChoice& choice, int32_t width, uint32_t channels, CoderSettings settings,
                      bool both_ways) {
    z.ways = both_ways ? 2 : 1;
    if (z.ways == 1) z.codings[0] = choice.colour;
    for (int i = 0; i < z.ways; ++i) {
        settings.filters = z.codings[i] == LayerCoding::zstd ? FilterChoice::none
                           : z.ways == 1                     ? choice.filters
                                                             : FilterChoice::adaptive;
        const Status s = row_encoder_open(z.encoders[i], z.codings[i], width, channels, choice.rows, settings,
                                          z.scratch[i], z.out[i]);
        if (!s.ok) return s;
    }
    return status_ok();
}

Status zstd_band_add(ZstdBand& z, const uint8_t* row) {
    for (int i = 0; i < z.ways; ++i) {
        const Status s = row_encoder_add(z.encoders[i], row);
        if (!s.ok) return s;
    }
    return status_ok();
}

// Finishes the band: its coding, and its bytes appended to `archive`.
Status zstd_band_finish(ZstdBand& z, LayerCoding& coding, std::vector<uint8_t>& archive) {
    int best = 0;
    for (int i = 0; i < z.ways; ++i) {
        const Status s = row_encoder_finish(z.encoders[i]);
        if (!s.ok) return s;
        if (z.out[i].size() < z.out[best].size()) best = i;
    }
    coding = z.codings[best];
    archive.insert(archive.end(), z.out[best].begin(), z.out[best].end());
    return status_ok();
}

// A colour band of at most MAX_BAND_ROWS rows chosen for the image archive; effort 4 also tries
// zstd of its rows and keeps the smaller.
Status code_image_band(const PlaneView& plane, const CoderSettings& settings, CoderScratch& scratch,
                       LayerCoding& coding, std::vector<uint8_t>& archive, const std::string& name) {
    std::vector<uint8_t> coded;
    Status s = encode_plane(LayerCoding::image, plane, coded, settings, scratch, name);
    if (!s.ok) return s;
    coding = LayerCoding::image;
    if (settings.options.effort >= 4) {
        ZstdBand z;
        s = zstd_band_open(z, BandChoice{plane.rows, LayerCoding::zstd_rows, FilterChoice::adaptive}, plane.width,
                           plane.channels, settings, true);
        for (int32_t y = 0; s.ok && y < plane.rows; ++y) s = zstd_band_add(z, plane.data + y * plane.stride);
        std::vector<uint8_t> other;
        LayerCoding other_coding = LayerCoding::zstd;
        if (s.ok) s = zstd_band_finish(z, other_coding, other);
        if (!s.ok) return s;
        if (other.size() < coded.size()) {
            coded.swap(other);
            coding = other_coding;
        }
    }
    archive.insert(archive.end(), coded.begin(), coded.end());
    return status_ok();
}

struct BandEntry {
    uint32_t rows = 0;
    uint8_t codings[4] = {};
    uint32_t sizes[4] = {};
};

// The band table: width, height, count, then per band its rows and each layer's coding and size.
struct BandTable {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<BandEntry> bands;
};

std::vector<uint8_t> table_bytes(const BandTable& t, uint32_t layers) {
    const size_t entry = BAND_HEAD + layers * LAYER_ENTRY;
    std::vector<uint8_t> out(TABLE_HEAD + t.bands.size() * entry);
    uint8_t* at = out.data();
    store_le32(at, t.width);
    store_le32(at + 4, t.height);
    store_le32(at + 8, static_cast<uint32_t>(t.bands.size()));
    at += TABLE_HEAD;
    for (const BandEntry& b : t.bands) {
        store_le32(at, b.rows);
        at += BAND_HEAD;
        for (uint32_t l = 0; l < layers; ++l, at += LAYER_ENTRY) {
            at[0] = b.codings[l];
            store_le32(at + 1, b.sizes[l]);
        }
    }
    return out;
}

bool known_coding(uint8_t c) { return c >= 1 && c <= 8; }

// Reads and checks the band table against the picture's kind and the archive's size.
bool parse_table(const std::vector<FrameRecord>& records, uint32_t channels, uint32_t depth, size_t archive_size,
                 BandTable& t) {
    const FrameRecord* record = nullptr;
    for (const FrameRecord& r : records) {
        if (r.kind == RecordKind::picture_layer) return false;  // a banded picture has no separate layers
        if (r.kind != RecordKind::band_table) continue;
        if (record != nullptr) return false;
        record = &r;
    }
    if (record == nullptr || record->data.size() < TABLE_HEAD) return false;
    LayerShape shapes[4];
    const uint32_t layers = layer_shapes(channels, depth, shapes);
    const uint8_t* d = record->data.data();
    t.width = load_le32(d);
    t.height = load_le32(d + 4);
    const uint32_t count = load_le32(d + 8);
    const size_t entry = BAND_HEAD + layers * LAYER_ENTRY;
    if (t.width == 0 || t.height == 0 || t.width > 65535 || t.height > 65535 || count == 0 || count > t.height ||
        record->data.size() != TABLE_HEAD + count * entry)
        return false;
    t.bands.resize(count);
    uint64_t rows = 0;
    uint64_t bytes = 0;
    d += TABLE_HEAD;
    for (BandEntry& b : t.bands) {
        b.rows = load_le32(d);
        d += BAND_HEAD;
        bool streams = true;
        for (uint32_t l = 0; l < layers; ++l, d += LAYER_ENTRY) {
            b.codings[l] = d[0];
            b.sizes[l] = load_le32(d + 1);
            const LayerCoding c = static_cast<LayerCoding>(d[0]);
            if (!known_coding(d[0]) || (c == LayerCoding::same_as_high && shapes[l].high < 0)) return false;
            // The colour of 8 bits a sample has no byte archive codings: nothing writes them.
            if (l == 0 && (c == LayerCoding::bytes || c == LayerCoding::bytes_up)) return false;
            // The palette coding is the colour's only.
            if (l > 0 && c == LayerCoding::palette) return false;
            streams = streams && streams_rows(c);
            bytes += b.sizes[l];
        }
        if (b.rows == 0 || (!streams && b.rows > static_cast<uint32_t>(MAX_BAND_ROWS))) return false;
        rows += b.rows;
    }
    return rows == t.height && bytes == archive_size;
}

// Codes the picture in the bands `choices` (kind picture_bands).
Status code_bands(const SampleView& v, const std::vector<BandChoice>& choices, const CoderSettings& settings,
                  bool both_ways, std::vector<uint8_t>& archive, std::vector<FrameRecord>& records, const std::string& name) {
    archive.clear();
    records.clear();
    Status s = status_ok();
    LayerShape shapes[4];
    const uint32_t layers = layer_shapes(v.channels, v.depth, shapes);
    BandTable table;
    table.width = static_cast<uint32_t>(v.width);
    table.height = static_cast<uint32_t>(v.height);
    CoderScratch scratch;
    std::vector<uint8_t> coded;
    std::vector<uint8_t> planes[4];
    int32_t first = 0;
    for (const BandChoice& choice : choices) {
        BandEntry entry;
        entry.rows = static_cast<uint32_t>(choice.rows);
        const bool long_band = choice.rows > MAX_BAND_ROWS;
        for (uint32_t l = 0; l < layers; ++l) {
            const PlaneView plane = band_plane(v, shapes[l], first, choice.rows, planes[l]);
            LayerCoding coding = choice.colour;
            if (l == 0) {
                coded.clear();
                if (coding == LayerCoding::image) {
                    s = code_image_band(plane, settings, scratch, coding, coded, name);
                } else if (coding == LayerCoding::palette) {
                    s = encode_plane(coding, plane, coded, settings, scratch, name);
                } else {
                    ZstdBand z;
                    s = zstd_band_open(z, choice, plane.width, plane.channels, settings, both_ways);
                    for (int32_t y = 0; s.ok && y < plane.rows; ++y) s = zstd_band_add(z, plane.data + y * plane.stride);
                    if (s.ok) s = zstd_band_finish(z, coding, coded);
                }
            } else {
                // The layer's high bytes, packed, for same_as_high.
                std::vector<uint8_t> high_copy;
                const std::vector<uint8_t>* high = nullptr;
                if (shapes[l].high >= 0) {
                    const PlaneView hp = band_plane(v, shapes[shapes[l].high], first, choice.rows, high_copy);
                    if (hp.data != high_copy.data()) high_copy.assign(hp.data, hp.data + plane_row_bytes(hp) * hp.rows);
                    high = &high_copy;
                }
                s = code_other_layer(plane, high, long_band, settings, scratch, coding, coded, name);
            }
            if (!s.ok) return s;
            if (coded.size() > UINT32_MAX) return status_error(ErrorCode::image_too_large, name);
            entry.codings[l] = static_cast<uint8_t>(coding);
            entry.sizes[l] = static_cast<uint32_t>(coded.size());
            archive.insert(archive.end(), coded.begin(), coded.end());
        }
        table.bands.push_back(entry);
        first += choice.rows;
    }
    if (!(v.channels == 3 && v.depth == 8))
        records.push_back(FrameRecord{RecordKind::picture_layout,
                                      {static_cast<uint8_t>(v.channels), static_cast<uint8_t>(v.depth)}});
    records.push_back(FrameRecord{RecordKind::band_table, table_bytes(table, layers)});
    return status_ok();
}

// The coders' settings for a picture whose colour plane has `colour_bytes` bytes. At effort 2
// zstd's bands take level 9 up to LEVEL_9_BYTES, where its time stays small beside the file's own
// reading and deflating: measured on 500 PNGs of icon themes, docs and test art, 2.5 % smaller
// than level 3 for 14 % more time (level 19 gained nothing more on them at twice the time).
// Larger pictures keep level 3, as compress_picture_rows codes them.
CoderSettings picture_band_settings(const Options& options, uint64_t colour_bytes) {
    CoderSettings settings = band_settings(options);
    if (options.effort == 2 && colour_bytes <= LEVEL_9_BYTES) settings.zstd_level = 9;
    return settings;
}

// What a coding of the picture adds to the frame: its archive and records (5 bytes of head each).
size_t frame_cost(const std::vector<uint8_t>& archive, const std::vector<FrameRecord>& records) {
    size_t n = archive.size();
    for (const FrameRecord& r : records) n += r.data.size() + 5;
    return n;
}

}  // namespace

Status compress_picture(const SampleView& v, FrameKind& kind, std::vector<uint8_t>& archive,
                        std::vector<FrameRecord>& records, const std::string& name, const Options& options) {
    kind = FrameKind::image;
    archive.clear();
    records.clear();
    if (!valid_kind(v.channels, v.depth)) return status_error(ErrorCode::invalid_argument, "picture kind");
    if (v.width < 0 || v.height < 0) return status_error(ErrorCode::image_size, name);
    if (v.stride != 0 && v.stride < packed_row(v)) return status_error(ErrorCode::invalid_argument, "stride");
    // Effort 1 is the reference encoder's: one image archive, as it always was.
    if (options.effort < 2 || v.width == 0 || v.height == 0 || !zstd_codings_available())
        return compress_picture_layers(v, archive, records, name, options);
    if (v.width > 65535 || v.height > 65535) return status_error(ErrorCode::image_too_large, name);
    ColourRows rows{colour_row, const_cast<SampleView*>(&v), v.width, v.height, colour_channels(v.channels)};
    std::vector<BandChoice> choices;
    Status s = choose_bands(rows, options, choices);
    if (!s.ok) return s;
    const uint64_t colour_bytes = static_cast<uint64_t>(v.width) * static_cast<uint64_t>(v.height) * colour_channels(v.channels);
    // A picture of at most 256 colours (a PNG's palette, an icon, a plot) may code its colour as
    // a palette and zstd of the indices: a third of the bytes zstd of the colours sees.
    // (Colour only, from PALETTE_MIN_BYTES: grey is its own palette, and a tiny picture's
    // palette costs more than it saves.)
    bool palette = false;
    if (colour_channels(v.channels) == 3 && colour_bytes >= PALETTE_MIN_BYTES && colour_bytes <= LEVEL_9_BYTES) {
        LayerShape shapes[4];
        layer_shapes(v.channels, v.depth, shapes);
        std::vector<uint8_t> copy, colours, indices;
        palette = palette_of(band_plane(v, shapes[0], 0, v.height, copy), colours, indices);
    }
    if (all_image(choices) && !palette) return compress_picture_layers(v, archive, records, name, options);
    const CoderSettings settings = picture_band_settings(options, colour_bytes);
    bool have = false;
    if (!all_image(choices)) {
        // Bands of zstd are coded both ways (rows as they are and filtered) at efforts 3 and 4. (At
        // effort 2 that made the PNGs above 2 % smaller for 7 % more time: left out.)
        s = code_bands(v, choices, settings, options.effort >= 3, archive, records, name);
        if (!s.ok) return s;
        kind = FrameKind::picture_bands;
        have = true;
    }
    std::vector<uint8_t> other;
    std::vector<FrameRecord> other_records;
    if (palette) {
        std::vector<BandChoice> bands;
        for (int32_t first = 0; first < v.height; first += MAX_BAND_ROWS)
            bands.push_back(BandChoice{std::min(MAX_BAND_ROWS, v.height - first), LayerCoding::palette, FilterChoice::none});
        s = code_bands(v, bands, settings, false, other, other_records, name);
        if (!s.ok) return s;
        if (!have || frame_cost(other, other_records) < frame_cost(archive, records)) {
            archive.swap(other);
            records.swap(other_records);
            kind = FrameKind::picture_bands;
            have = true;
        }
    }
    // The chooser's estimate misses now and then on pictures that mix flat and natural parts:
    // the single image archive replaces the bands when it is not larger (at effort 2 up to
    // SINGLE_CHECK_BYTES: 2 % smaller on the PNGs above for 15 % more time; always where the
    // chooser chose it).
    if (options.effort == 2 && colour_bytes > SINGLE_CHECK_BYTES && !all_image(choices)) return status_ok();
    s = compress_picture_layers(v, other, other_records, name, options);
    if (!s.ok) return s;
    if (frame_cost(other, other_records) <= frame_cost(archive, records)) {
        kind = FrameKind::image;
        archive.swap(other);
        records.swap(other_records);
    }
    return status_ok();
}

Status compress_picture_rows(int32_t width, int32_t height, const RowPeek& peek, const RowSource& source,
                             FrameKind& kind, std::vector<uint8_t>& archive, std::vector<FrameRecord>& records,
                             const std::string& name, const Options& options) {
    kind = FrameKind::image;
    archive.clear();
    records.clear();
    if (width < 0 || height < 0) return status_error(ErrorCode::image_size, name);
    if (options.effort < 2 || width == 0 || height == 0 || !zstd_codings_available())
        return compress_image_rows(width, height, source, archive, name, options);
    if (width > 65535 || height > 65535) return status_error(ErrorCode::image_too_large, name);
    // A picture up to LEVEL_9_BYTES is read whole and coded as compress_picture codes it
    // (memory stays bounded by that size), so that both give the same archive.
    const uint64_t colour_bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3;
    if (colour_bytes <= LEVEL_9_BYTES) {
        std::vector<uint8_t> whole(static_cast<size_t>(colour_bytes));
        if (!source.read(source.context, 0, static_cast<uint32_t>(height), whole.data(), 3 * static_cast<size_t>(width)))
            return status_error(ErrorCode::read_failed, name);
        SampleView v;
        v.samples = whole.data();
        v.width = width;
        v.height = height;
        v.channels = 3;
        v.depth = 8;
        return compress_picture(v, kind, archive, records, name, options);
    }
    ColourRows rows{peek.row, peek.context, width, height, 3};
    std::vector<BandChoice> choices;
    Status s = choose_bands(rows, options, choices);
    if (!s.ok) return s;
    if (all_image(choices)) return compress_image_rows(width, height, source, archive, name, options);
    BandTable table;
    table.width = static_cast<uint32_t>(width);
    table.height = static_cast<uint32_t>(height);
    CoderSettings settings = band_settings(options);
    CoderScratch scratch;
    const size_t row_bytes = 3 * static_cast<size_t>(width);
    constexpr int32_t BATCH = 64;  // rows read at a time into a zstd band
    std::vector<uint8_t> band(row_bytes * static_cast<size_t>(std::min(height, MAX_BAND_ROWS)));
    uint32_t y = 0;
    for (const BandChoice& choice : choices) {
        BandEntry entry;
        entry.rows = static_cast<uint32_t>(choice.rows);
        const size_t before = archive.size();
        LayerCoding coding = choice.colour;
        if (choice.colour == LayerCoding::image) {
            if (!source.read(source.context, y, static_cast<uint32_t>(choice.rows), band.data(), row_bytes))
                return status_error(ErrorCode::read_failed, name);
            const PlaneView plane{band.data(), width, choice.rows, 3, row_bytes};
            s = code_image_band(plane, settings, scratch, coding, archive, name);
            if (!s.ok) return s;
        } else {
            ZstdBand z;
            s = zstd_band_open(z, choice, width, 3, settings, options.effort >= 3);
            for (int32_t r = 0; s.ok && r < choice.rows; r += BATCH) {
                const int32_t n = std::min(BATCH, choice.rows - r);
                if (!source.read(source.context, y + static_cast<uint32_t>(r), static_cast<uint32_t>(n), band.data(),
                                 row_bytes))
                    return status_error(ErrorCode::read_failed, name);
                for (int32_t i = 0; s.ok && i < n; ++i) s = zstd_band_add(z, band.data() + i * row_bytes);
            }
            if (s.ok) s = zstd_band_finish(z, coding, archive);
            if (!s.ok) return s;
        }
        entry.codings[0] = static_cast<uint8_t>(coding);
        if (archive.size() - before > UINT32_MAX) return status_error(ErrorCode::image_too_large, name);
        entry.sizes[0] = static_cast<uint32_t>(archive.size() - before);
        table.bands.push_back(entry);
        y += static_cast<uint32_t>(choice.rows);
    }
    records.push_back(FrameRecord{RecordKind::band_table, table_bytes(table, 1)});
    kind = FrameKind::picture_bands;
    return status_ok();
}

bool banded_picture_size(const FrameInfo& info, int32_t& width, int32_t& height) {
    uint32_t channels = 0;
    uint32_t depth = 0;
    BandTable t;
    if (info.kind != FrameKind::picture_bands || !frame_picture_kind(info.records, channels, depth) ||
        !parse_table(info.records, channels, depth, info.archive_size, t))
        return false;
    width = static_cast<int32_t>(t.width);
    height = static_cast<int32_t>(t.height);
    return true;
}

Status decompress_picture_rows(const uint8_t* data, const FrameInfo& info, const SampleRowSink& sink,
                               const std::string& name, const Options& options) {
    uint32_t channels = 0;
    uint32_t depth = 0;
    BandTable t;
    if (info.kind != FrameKind::picture_bands) return status_error(ErrorCode::invalid_argument, "not a banded picture");
    if (!frame_picture_kind(info.records, channels, depth) ||
        !parse_table(info.records, channels, depth, info.archive_size, t))
        return status_error(ErrorCode::frame_damaged, name);
    const uint64_t pixels = static_cast<uint64_t>(t.width) * t.height;
    Status s = check_restore_limits(pixels, pixels * channels * (depth / 8), options, name);
    if (!s.ok) return s;
    LayerShape shapes[4];
    const uint32_t layers = layer_shapes(channels, depth, shapes);
    const int32_t width = static_cast<int32_t>(t.width);
    const size_t row_bytes = static_cast<size_t>(width) * channels * (depth / 8);
    // Rows go out a few at a time from one reused buffer; a band that does not restore row by row
    // is restored whole into the layers' planes first (at most MAX_BAND_ROWS rows).
    constexpr uint32_t BATCH = 32;
    std::vector<uint8_t> out(row_bytes * BATCH);
    std::vector<uint8_t> planes[4];
    std::vector<uint8_t> rows[4];
    CoderScratch scratch;
    RowStream streams[4];
    const uint8_t* at = data + info.archive_offset;
    uint32_t y = 0;
    for (const BandEntry& b : t.bands) {
        bool streams_all = true;
        for (uint32_t l = 0; l < layers; ++l) streams_all = streams_all && streams_rows(static_cast<LayerCoding>(b.codings[l]));
        const uint8_t* layer_data[4];
        for (uint32_t l = 0; l < layers; ++l) {
            layer_data[l] = at;
            at += b.sizes[l];
            const size_t plane_row = static_cast<size_t>(width) * shapes[l].count;
            const LayerCoding c = static_cast<LayerCoding>(b.codings[l]);
            if (streams_all) {
                rows[l].resize(plane_row);
                s = row_stream_open(streams[l], c, layer_data[l], b.sizes[l], width, shapes[l].count, name);
            } else {
                planes[l].resize(plane_row * b.rows);
                const uint8_t* high = shapes[l].high >= 0 ? planes[shapes[l].high].data() : nullptr;
                s = decode_plane(c, layer_data[l], b.sizes[l], width, static_cast<int32_t>(b.rows), shapes[l].count,
                                 high, planes[l].data(), scratch, name, options);
            }
            if (!s.ok) return s;
        }
        // One layer of whole samples (8-bit RGB or grey): restored straight into the rows that go out.
        const bool direct = streams_all && layers == 1 && depth == 8 && shapes[0].count == channels;
        for (uint32_t r = 0; r < b.rows;) {
            const uint32_t n = std::min(BATCH, b.rows - r);
            if (direct) {
                s = row_stream_rows(streams[0], n, out.data(), name);
                if (!s.ok) return s;
            }
            for (uint32_t i = 0; i < n && !direct; ++i) {
                uint8_t* row = out.data() + i * row_bytes;
                for (uint32_t l = 0; l < layers; ++l) {
                    const size_t plane_row = static_cast<size_t>(width) * shapes[l].count;
                    const uint8_t* plane;
                    if (streams_all) {
                        const uint8_t* high = shapes[l].high >= 0 ? rows[shapes[l].high].data() : nullptr;
                        s = row_stream_next(streams[l], high, rows[l].data(), name);
                        if (!s.ok) return s;
                        plane = rows[l].data();
                    } else {
                        plane = planes[l].data() + (r + i) * plane_row;
                    }
                    put_layer_row(channels, depth, width, shapes[l], plane, row);
                }
            }
            if (!sink.write(sink.context, y, n, out.data(), row_bytes)) return status_error(ErrorCode::write_failed, name);
            r += n;
            y += n;
        }
        if (streams_all)
            for (uint32_t l = 0; l < layers; ++l) {
                s = row_stream_finish(streams[l], name);
                if (!s.ok) return s;
            }
    }
    return status_ok();
}

}  // namespace tilepress
