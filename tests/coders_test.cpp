// The coder layer: row filters, every plane coding, the chooser, and pictures in bands of rows
// (every kind, every band layout), the same archives at every thread count, and a damaged band
// table refused.
#include <gtest/gtest.h>

#include <cstring>

#include "coders/chooser.hpp"
#include "coders/coding.hpp"
#include "coders/row_filter.hpp"
#include "common/endian.hpp"
#include "tilepress/frame.h"

using namespace tilepress;
using namespace tilepress::detail;

namespace {

// A linear congruential step modulo 2^32. The low bits of such a generator repeat after short
// periods, so the lowest eight are dropped and 24 bits are returned. The caller owns the state, so
// the same seed and the same order of calls give the same picture on every run.
uint32_t next(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// A value of a picture whose rows from `split` on are photograph-like (a gradient with noise) and
// above it screen-like: a flat background with glyphs, noisy blocks of which only four exist,
// repeated (what zstd finds and a predictor does not).
uint16_t sample_at(int32_t x, int32_t y, uint32_t c, int32_t split, uint32_t& state) {
    // The gradient climbs by 131 a column and 71 a row, and the noise adds 0 to 1023. At x 10, y
    // 20, c 1 the base is 1310 + 1420 + 4000 = 6730, so the value lies between 6730 and 7753,
    // which is 26 to 30 once an 8-bit picture keeps the high byte. The mask lets the gradient wrap
    // in large pictures.
    if (y >= split) return static_cast<uint16_t>((x * 131 + y * 71 + c * 4000 + (next(state) & 0x3ff)) & 0xffff);
    // Cells are 12 columns by 16 rows. The last three columns and last two rows of a cell are
    // background, which leaves a 9 by 14 glyph. Both bytes of the background are equal, so it
    // reads the same in either byte order.
    if (x % 12 >= 9 || y % 16 >= 14) return 0xf0f0;
    // The cell's position picks one of four glyphs: cell (0, 0) gets 0, cell (1, 0) gets 7 % 4 =
    // 3, and cell (4, 0) gets 28 % 4 = 0 again.
    uint32_t glyph = static_cast<uint32_t>((x / 12) * 7 + (y / 16) * 3) % 4;
    // The hash takes only the glyph, the position inside the cell and the channel, so two cells
    // with the same glyph are identical byte for byte. It must not draw from the random state, or
    // the repeats would vanish.
    uint32_t h = (glyph * 1000003u + static_cast<uint32_t>(x % 12) * 7919u + static_cast<uint32_t>(y % 16) * 104729u + c * 31u) * 2654435761u;
    // The high half is kept because a multiplication mixes the upper bits of its product best.
    return static_cast<uint16_t>(h >> 16);
}

// Samples of a picture of `channels` at `depth` (16-bit ones in the host's order).
std::vector<uint8_t> mixed_samples(int32_t w, int32_t h, uint32_t channels, uint32_t depth, int32_t split,
                                   uint32_t seed = 7) {
    // One byte a sample at depth 8 and two at depth 16; the width is widened first so the product
    // is computed in size_t.
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * channels * (depth / 8));
    uint32_t state = seed;
    size_t at = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < channels; ++c) {
                // Called for the alpha channel too, although its value is replaced below, so the
                // random state advances alike for each channel of a photograph-like pixel.
                uint16_t v = sample_at(x, y, c, split, state);
                // The last of two or four channels is alpha: diagonal stripes 25 pixels wide,
                // alternately 0xffff and 0x8000, which become 0xff and 0x80 at 8 bits. Alpha
                // therefore stays regular even over the photograph-like rows.
                if ((channels == 2 || channels == 4) && c == channels - 1) v = (x + y) % 50 < 25 ? 0xffff : 0x8000;
                if (depth == 8) out[at++] = static_cast<uint8_t>(v >> 8);
                else {
                    // Copied as bytes because the output is a byte vector, which makes no promise
                    // of alignment for uint16_t.
                    std::memcpy(&out[at], &v, 2);
                    at += 2;
                }
            }
    return out;
}

// The view borrows the vector's storage, so the samples must outlive it and must not be resized
// while it is in use.
SampleView view_of(const std::vector<uint8_t>& samples, int32_t w, int32_t h, uint32_t channels, uint32_t depth) {
    SampleView v;
    v.samples = samples.data();
    v.width = w;
    v.height = h;
    v.channels = channels;
    v.depth = depth;
    return v;
}

// Frames a picture with compress_picture and restores it.
struct Framed {
    FrameKind kind = FrameKind::image;
    std::vector<uint8_t> bytes;
};

// The order matters: compress_picture sets the kind and fills the records, the content checksum is
// then taken over the samples together with those records, and wrap_frame joins it all. Failures
// are reported with EXPECT because gtest's ASSERT macros can't be used in a function that returns
// a value.
Framed frame_picture(const SampleView& v, const Options& options) {
    Framed f;
    FrameInfo info;
    std::vector<uint8_t> archive;
    EXPECT_TRUE(compress_picture(v, f.kind, archive, info.records, "t", options).ok);
    info.kind = f.kind;
    info.source = SourceFormat::pixmap;
    info.content_checksum = content_checksum_samples(v, info.records);
    EXPECT_TRUE(wrap_frame(info, archive.data(), archive.size(), f.bytes).ok);
    return f;
}

// The pointer refers into info.records, so it holds only while info lives and its records are not
// reallocated. A frame of a single image archive gives nullptr, so callers check before reading.
const FrameRecord* band_record(const FrameInfo& info) {
    for (const FrameRecord& r : info.records)
        if (r.kind == RecordKind::band_table) return &r;
    return nullptr;
}

// Each filter, and the adaptive choice, is applied and undone at one and three bytes a pixel, with
// a row above and without one, as for the first row of a picture.
TEST(RowFilters, EveryFilterRestoresItsRow) {
    uint32_t state = 3;
    for (uint32_t bpp : {1u, 3u}) {
        // Comes to 51 bytes at bpp 1 and 153 at bpp 3, a whole number of pixels in both cases.
        const size_t n = 3 * 17 * bpp / bpp * bpp;
        std::vector<uint8_t> above(n), row(n), out(n + 1);
        for (size_t i = 0; i < n; ++i) {
            above[i] = static_cast<uint8_t>(next(state));
            // Four bytes in five are one more than the byte above and the fifth is random, so a
            // row has both predictable and unpredictable bytes. The cast wraps 255 + 1 to 0, which
            // the filters must undo as well.
            row[i] = static_cast<uint8_t>(i % 5 == 0 ? next(state) : above[i] + 1);
        }
        for (uint8_t f = 0; f <= ROW_FILTER_COUNT; ++f)  // the five filters, then the adaptive choice
            for (const uint8_t* a : {static_cast<const uint8_t*>(nullptr), static_cast<const uint8_t*>(above.data())}) {
                // The output is one byte longer than the row: the filter's number comes first and
                // the n filtered bytes follow.
                filter_row_chosen(static_cast<FilterChoice>(f), row.data(), a, n, bpp, out.data());
                // The adaptive choice may settle on any of the filters, so the number is checked
                // only when a filter was asked for by name.
                if (f < ROW_FILTER_COUNT) {
                    EXPECT_EQ(out[0], f);
                }
                // Unfiltering works in place, so the filtered bytes are copied without the leading
                // number. That number, not f, is handed to unfilter_row, which is how an adaptive
                // row can be restored.
                std::vector<uint8_t> back(out.begin() + 1, out.end());
                ASSERT_TRUE(unfilter_row(out[0], back.data(), a, n, bpp));
                EXPECT_EQ(back, row) << "filter " << int(f) << " bpp " << bpp << " above " << (a != nullptr);
            }
        // Filters are numbered 0 to 4, so 5 is the first number that has to be refused.
        EXPECT_FALSE(unfilter_row(5, row.data(), above.data(), n, bpp));
    }
}

// The same random row serves as the row and the row above it. Subtracting the byte above leaves
// only zeros, while the bytes themselves are noise, so up is the plain best choice.
TEST(RowFilters, AdaptiveChoosesUpForARepeatedRow) {
    std::vector<uint8_t> row(60), out(61);
    uint32_t state = 9;
    for (uint8_t& b : row) b = static_cast<uint8_t>(next(state));
    filter_row_chosen(FilterChoice::adaptive, row.data(), row.data(), row.size(), 3, out.data());
    EXPECT_EQ(out[0], static_cast<uint8_t>(RowFilter::up));
    for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i], 0);
}

// Every coding restores tiny, flat and mixed planes of one and three channels, whole and row by row.
TEST(PlaneCodings, EveryCodingRoundTrips) {
    struct Case {
        const char* what;
        int32_t w, h;
        uint32_t channels;
        bool flat;
    };
    // Flat here means screen-like throughout, with glyphs, since the split is set to the height.
    // The others split at half the height, and for the 1 by 1 plane 1 / 2 = 0 makes its only row
    // photograph-like.
    const Case cases[] = {{"tiny", 1, 1, 1, false}, {"tiny rgb", 2, 3, 3, false}, {"flat", 40, 30, 1, true},
                          {"flat rgb", 33, 20, 3, true}, {"mixed", 50, 40, 1, false}, {"mixed rgb", 45, 70, 3, false}};
    const LayerCoding codings[] = {LayerCoding::image,     LayerCoding::bytes,  LayerCoding::bytes_up, LayerCoding::zstd,
                                   LayerCoding::zstd_rows, LayerCoding::stored, LayerCoding::palette};
    for (const Case& c : cases) {
        std::vector<uint8_t> plane = mixed_samples(c.w, c.h, c.channels, 8, c.flat ? c.h : c.h / 2);
        // The last field is the distance between rows in bytes; the rows are packed without
        // padding, so it equals width times channels.
        const PlaneView view{plane.data(), c.w, c.h, c.channels, static_cast<size_t>(c.w) * c.channels};
        for (LayerCoding coding : codings) {
            // Without zstd these three codings cannot be tried, so they are passed over and the
            // rest are still tested.
            if ((coding == LayerCoding::zstd || coding == LayerCoding::zstd_rows || coding == LayerCoding::palette) &&
                !zstd_codings_available())
                continue;
            // Settings and scratch are made anew for each coding, so nothing left by one coding
            // can help the next. Encoding and decoding share the scratch, which shows that reuse
            // between the two does no harm.
            CoderSettings settings;
            CoderScratch scratch;
            std::vector<uint8_t> coded;
            if (coding == LayerCoding::palette) {
                // A plane of more than 256 colours has no palette coding.
                std::vector<uint8_t> colours, indices;
                // palette_of and encode_plane must agree: where the first finds too many colours,
                // the second has to fail rather than write a palette that loses some.
                if (!palette_of(view, colours, indices)) {
                    EXPECT_FALSE(encode_plane(coding, view, coded, settings, scratch, "t").ok) << c.what;
                    continue;
                }
            }
            ASSERT_TRUE(encode_plane(coding, view, coded, settings, scratch, "t").ok);
            std::vector<uint8_t> back(plane.size());
            ASSERT_TRUE(decode_plane(coding, coded.data(), coded.size(), c.w, c.h, c.channels, nullptr, back.data(),
                                     scratch, "t", Options{})
                            .ok)
                << c.what << " coding " << int(coding);
            EXPECT_EQ(back, plane) << c.what << " coding " << int(coding);
            // One byte short never restores.
            if (!coded.empty()) {
                EXPECT_FALSE(decode_plane(coding, coded.data(), coded.size() - 1, c.w, c.h, c.channels, nullptr,
                                          back.data(), scratch, "t", Options{})
                                 .ok)
                    << c.what << " coding " << int(coding);
            }
            // The rest concerns only codings that can be read a row at a time.
            if (!streams_rows(coding)) continue;
            RowStream stream;
            ASSERT_TRUE(row_stream_open(stream, coding, coded.data(), coded.size(), c.w, c.channels, "t").ok);
            // Each call yields one row of this many bytes, placed at its own offset so the whole
            // plane can be compared afterwards.
            const size_t row = static_cast<size_t>(c.w) * c.channels;
            std::vector<uint8_t> rows(plane.size());
            for (int32_t y = 0; y < c.h; ++y)
                ASSERT_TRUE(row_stream_next(stream, nullptr, rows.data() + y * row, "t").ok) << c.what;
            // Finishing succeeds only when the stream has been read to its end, which holds after
            // exactly c.h rows.
            EXPECT_TRUE(row_stream_finish(stream, "t").ok) << c.what << " coding " << int(coding);
            EXPECT_EQ(rows, plane) << c.what << " coding " << int(coding);
            // A stream read one row short of its end is not finished.
            RowStream shorter;
            ASSERT_TRUE(row_stream_open(shorter, coding, coded.data(), coded.size(), c.w, c.channels, "t").ok);
            // The rows overwrite one another because only the position in the stream matters here.
            // For the plane of height 1 the loop reads nothing, and finishing must still fail.
            for (int32_t y = 0; y + 1 < c.h; ++y) ASSERT_TRUE(row_stream_next(shorter, nullptr, rows.data(), "t").ok);
            EXPECT_FALSE(row_stream_finish(shorter, "t").ok) << c.what << " coding " << int(coding);
        }
    }
}

// Reads the codings back out of the band table, so it checks what the chooser decided and not only
// that the picture restores.
TEST(Chooser, ScreensTakeZstdAndPhotographsTheImageArchive) {
    if (!zstd_codings_available()) GTEST_SKIP() << "no zstd";
    const int32_t w = 300;
    const int32_t h = 512;
    struct Case {
        int32_t split;  // rows above it are screen-like
        bool any_zstd, any_image;
    };
    // The splits give a picture that is all photograph, one that is all screen, and one that
    // changes at row 256 and so needs both codings in one frame.
    for (const Case& c : {Case{0, false, true}, Case{h, true, false}, Case{h / 2, true, true}}) {
        std::vector<uint8_t> samples = mixed_samples(w, h, 3, 8, c.split);
        const SampleView v = view_of(samples, w, h, 3, 8);
        Framed f = frame_picture(v, Options{});
        FrameInfo info;
        ASSERT_TRUE(read_frame(f.bytes.data(), f.bytes.size(), info, "t").ok);
        bool zstd = false, image = false;
        // A frame of this kind has no band table to search; the whole picture is the image
        // archive.
        if (info.kind == FrameKind::image) image = true;
        else {
            const FrameRecord* t = band_record(info);
            ASSERT_NE(t, nullptr);
            // The table starts with 12 bytes (width, height, band count). With three 8-bit
            // channels there is no alpha, so an entry is 9 bytes: four of rows, one of coding at
            // offset 4, and four of size. The step would be wrong for a picture with alpha, whose
            // entries are 14 bytes.
            for (size_t at = 12; at + 9 <= t->data.size(); at += 9) {
                const LayerCoding coding = static_cast<LayerCoding>(t->data[at + 4]);
                zstd = zstd || coding == LayerCoding::zstd_rows || coding == LayerCoding::zstd;
                image = image || coding == LayerCoding::image;
            }
        }
        EXPECT_EQ(zstd, c.any_zstd) << "split " << c.split;
        EXPECT_EQ(image, c.any_image) << "split " << c.split;
    }
}

// Every kind, in pictures of one band, of a few bands of each coding, and of a long zstd band.
TEST(BandedPictures, EveryKindAndLayoutRoundTrips) {
    struct Kind {
        uint32_t channels, depth;
    };
    // With two or four channels the last one is alpha, so these cover grey and colour, with and
    // without alpha, at both depths, except grey with alpha at 16 bits.
    const Kind kinds[] = {{1, 8}, {2, 8}, {3, 8}, {4, 8}, {1, 16}, {3, 16}, {4, 16}};
    struct Layout {
        const char* what;
        int32_t w, h, split;
    };
    // A split equal to the height makes the whole picture screen-like, and a split of 0 makes it
    // all photograph-like.
    const Layout layouts[] = {{"tiny screen", 3, 2, 2},       {"flat screen", 64, 100, 100},
                              {"screen over photo", 120, 400, 200}, {"long screen", 300, 700, 700},
                              {"photo over nothing", 90, 130, 0}};
    for (const Kind& k : kinds)
        for (const Layout& l : layouts) {
            std::vector<uint8_t> samples = mixed_samples(l.w, l.h, k.channels, k.depth, l.split);
            const SampleView v = view_of(samples, l.w, l.h, k.channels, k.depth);
            for (int effort : {2, 4}) {
                Options options;
                options.effort = effort;
                Framed f = frame_picture(v, options);
                SamplePicture back;
                std::vector<FrameRecord> records;
                FrameInfo info;
                // Decoding gets default options, not the effort used for writing: the frame alone
                // must say how to restore it.
                const Status s = decompress_framed_samples(f.bytes.data(), f.bytes.size(), back, records, info, "t",
                                                           Options{});
                ASSERT_TRUE(s.ok) << l.what << " " << k.channels << "x" << k.depth << ": " << s.message;
                EXPECT_EQ(back.samples, samples) << l.what << " " << k.channels << "x" << k.depth;
                EXPECT_EQ(back.width, l.w);
                EXPECT_EQ(back.channels, k.channels);
                // Only the 300 by 700 screen must come out in bands. For the smaller layouts one
                // image archive may be the better choice, so their kind is left open.
                if (zstd_codings_available() && l.split == l.h && l.w >= 300) {
                    EXPECT_EQ(f.kind, FrameKind::picture_bands) << l.what << " " << k.channels << "x" << k.depth;
                }
            }
        }
}

// The split at row 150 and the alpha channel give the coder unlike pieces of work, so a result
// that depended on which thread finished first would show up as different bytes.
TEST(BandedPictures, SameArchiveAtEveryThreadCount) {
    std::vector<uint8_t> samples = mixed_samples(300, 300, 4, 8, 150);
    const SampleView v = view_of(samples, 300, 300, 4, 8);
    for (int effort : {2, 4}) {
        Options one;
        one.threads = 1;
        one.effort = effort;
        const Framed reference = frame_picture(v, one);
        EXPECT_EQ(reference.kind, zstd_codings_available() ? FrameKind::picture_bands : FrameKind::image);
        for (unsigned threads : {2u, 0u}) {
            // Copied from the reference options, so the thread count is the only difference.
            Options many = one;
            many.threads = threads;
            EXPECT_EQ(frame_picture(v, many).bytes, reference.bytes) << threads << " threads, effort " << effort;
        }
    }
}

TEST(BandedPictures, EffortOneIsTheSingleImageArchive) {
    std::vector<uint8_t> samples = mixed_samples(120, 200, 3, 8, 200);
    const SampleView v = view_of(samples, 120, 200, 3, 8);
    Options options;
    options.effort = 1;
    // Starts as a kind the test does not expect, so the check below shows that compress_picture
    // really set it.
    FrameKind kind = FrameKind::bytes;
    std::vector<uint8_t> archive, single;
    std::vector<FrameRecord> records, single_records;
    ASSERT_TRUE(compress_picture(v, kind, archive, records, "t", options).ok);
    ASSERT_TRUE(compress_picture_layers(v, single, single_records, "t", options).ok);
    EXPECT_EQ(kind, FrameKind::image);
    EXPECT_EQ(archive, single);
    // Its layers keep the reference codings (image or byte archives), never zstd.
    std::vector<uint8_t> rgba = mixed_samples(120, 200, 4, 16, 200);
    ASSERT_TRUE(compress_picture(view_of(rgba, 120, 200, 4, 16), kind, archive, records, "t", options).ok);
    EXPECT_EQ(kind, FrameKind::image);
    size_t layers = 0;
    for (const FrameRecord& r : records)
        if (r.kind == RecordKind::picture_layer) {
            ++layers;
            // Byte 1 of a layer record is its coding. The comparison relies on the order of
            // LayerCoding, where the image and byte archives come before the zstd codings; a new
            // value placed among them would change what this accepts.
            EXPECT_LE(r.data[1], static_cast<uint8_t>(LayerCoding::bytes_up));
        }
    EXPECT_EQ(layers, 3u);
}

// A picture whose rows are photograph-like but for the ones the chooser samples in each unit of
// 128 (rows 31, 32, 95 and 96), which are screen-like: the estimate sees a screen.
std::vector<uint8_t> decoy_samples(int32_t w, int32_t h, uint32_t channels) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * channels);
    uint32_t state = 5;
    for (int32_t y = 0; y < h; ++y) {
        const int32_t r = y % 128;
        // These must stay the rows the chooser looks at. If it sampled others, the picture would
        // no longer mislead the estimate, and the size test that uses it would pass without
        // testing anything. Row 159, for example, is 159 % 128 = 31 and so screen-like.
        const bool sampled = r == 31 || r == 32 || r == 95 || r == 96;
        for (int32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < channels; ++c)
                out[(static_cast<size_t>(y) * w + x) * channels + c] =
                    static_cast<uint8_t>(sample_at(x, y, c, sampled ? h : 0, state) >> 8);
    }
    return out;
}

// A picture of few colours scattered over it (a palette PNG's, an icon's): from effort 2 its colour
// is coded as a palette and indices, smaller than one image archive, and restores exactly.
std::vector<uint8_t> palette_samples(int32_t w, int32_t h, uint32_t channels, uint32_t depth) {
    uint32_t state = 11;
    // 200 colours stay below the 256 a palette can hold, even when 8-bit samples keep only the
    // high bytes.
    uint16_t colours[200][3];
    for (auto& c : colours)
        for (uint16_t& v : c) v = static_cast<uint16_t>(next(state));
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * channels * (depth / 8));
    size_t at = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Colours come in patches up to 3 wide and 2 high, and the x * y term keeps the
            // pattern from repeating evenly. At x 100, y 50 the sum is 231 + 325 + 78 = 634, so
            // the colour is 634 % 200 = 34.
            const uint16_t* c = colours[((x / 3) * 7 + (y / 2) * 13 + ((x * y) >> 6)) % 200];
            for (uint32_t k = 0; k < channels; ++k) {
                // The first three channels come from the colour and a fourth is striped alpha.
                // Alpha is coded apart from the colour, so it does not add to the number of
                // colours.
                const uint16_t v = k < 3 ? c[k] : static_cast<uint16_t>((x + y) % 50 < 25 ? 0xffff : 0x8000);
                if (depth == 8) out[at++] = static_cast<uint8_t>(v >> 8);
                else {
                    std::memcpy(&out[at], &v, 2);
                    at += 2;
                }
            }
        }
    return out;
}

TEST(BandedPictures, FewColoursTakeThePalette) {
    if (!zstd_codings_available()) GTEST_SKIP() << "no zstd";
    struct Kind {
        uint32_t channels, depth;
    };
    for (const Kind k : {Kind{3, 8}, Kind{4, 8}, Kind{3, 16}}) {
        std::vector<uint8_t> samples = palette_samples(300, 400, k.channels, k.depth);
        const SampleView v = view_of(samples, 300, 400, k.channels, k.depth);
        Framed f = frame_picture(v, Options{});
        ASSERT_EQ(f.kind, FrameKind::picture_bands) << k.channels << "x" << k.depth;
        FrameInfo info;
        ASSERT_TRUE(read_frame(f.bytes.data(), f.bytes.size(), info, "t").ok);
        const FrameRecord* table = band_record(info);
        ASSERT_NE(table, nullptr);
        // Offset 12 is the first band's row count of four bytes, so its colour coding is at 16.
        EXPECT_EQ(table->data[12 + 4], static_cast<uint8_t>(LayerCoding::palette));  // the first band's colour
        std::vector<uint8_t> single;
        std::vector<FrameRecord> single_records;
        ASSERT_TRUE(compress_picture_layers(v, single, single_records, "t", Options{}).ok);
        // Compares the archives alone; the records, the band table among them, are not counted
        // here.
        EXPECT_LT(info.archive_size, single.size());
        SamplePicture back;
        std::vector<FrameRecord> records;
        ASSERT_TRUE(decompress_framed_samples(f.bytes.data(), f.bytes.size(), back, records, info, "t", Options{}).ok);
        EXPECT_EQ(back.samples, samples) << k.channels << "x" << k.depth;
        // Effort 1 keeps the one image archive.
        Options reference;
        reference.effort = 1;
        EXPECT_EQ(frame_picture(v, reference).kind, FrameKind::image);
    }
}

// A palette whose indices point past its entries, or that is cut short, is damage.
TEST(PlaneCodings, DamagedPaletteIsRefused) {
    if (!zstd_codings_available()) GTEST_SKIP() << "no zstd";
    std::vector<uint8_t> plane = palette_samples(40, 30, 3, 8);
    // The row distance of 120 is 40 pixels of 3 bytes.
    const PlaneView view{plane.data(), 40, 30, 3, 120};
    CoderSettings settings;
    CoderScratch scratch;
    std::vector<uint8_t> coded;
    ASSERT_TRUE(encode_plane(LayerCoding::palette, view, coded, settings, scratch, "t").ok);
    std::vector<uint8_t> back(plane.size());
    ASSERT_TRUE(decode_plane(LayerCoding::palette, coded.data(), coded.size(), 40, 30, 3, nullptr, back.data(), scratch,
                             "t", Options{})
                    .ok);
    ASSERT_EQ(back, plane);
    // The first byte of a palette coding tells how many entries follow, ahead of the indices. It
    // has to be above 2 for the smaller number written below to be a real reduction.
    const uint8_t entries = coded[0];
    ASSERT_GT(entries, 2);
    // Fewer entries than the indices use (the colours after them read as the block).
    std::vector<uint8_t> fewer = coded;
    fewer[0] = 1;
    const Status s = decode_plane(LayerCoding::palette, fewer.data(), fewer.size(), 40, 30, 3, nullptr, back.data(),
                                  scratch, "t", Options{});
    EXPECT_FALSE(s.ok);
    // The code is checked as well as the failure, so that damage is told apart from other errors
    // such as a lack of memory.
    EXPECT_EQ(s.code, ErrorCode::frame_damaged);
    // The entries cut short, and nothing at all.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1} + 3 * entries}) {
        const Status cut = decode_plane(LayerCoding::palette, coded.data(), size, 40, 30, 3, nullptr, back.data(),
                                        scratch, "t", Options{});
        EXPECT_EQ(cut.code, ErrorCode::frame_damaged) << size;
    }
}

// Whatever the chooser estimates, a picture's frame is never larger than its one image archive.
TEST(BandedPictures, NeverLargerThanTheSingleImageArchive) {
    struct Case {
        const char* what;
        int32_t w, h, split;  // split < 0: decoy_samples
        uint32_t channels, depth;
    };
    const Case cases[] = {{"sampled rows flat, alpha", 200, 256, -1, 4, 8},
                          {"sampled rows flat, long", 300, 400, -1, 4, 8},
                          {"screen over photo", 200, 400, 150, 3, 8},
                          {"photo", 160, 160, 0, 3, 8},
                          {"small screen with alpha", 48, 48, 48, 4, 8},
                          {"screen, 16 bits", 130, 260, 260, 1, 16}};
    // Records are part of the frame, so each counts with its data plus 5 bytes; otherwise a banded
    // picture could hide its growth in the band table. An archive of 1000 bytes with one 21-byte
    // record costs 1000 + 21 + 5 = 1026.
    auto cost = [](const std::vector<uint8_t>& archive, const std::vector<FrameRecord>& records) {
        size_t n = archive.size();
        for (const FrameRecord& r : records) n += r.data.size() + 5;
        return n;
    };
    for (const Case& c : cases) {
        // decoy_samples makes 8-bit samples only, so a case with a negative split must have depth
        // 8.
        std::vector<uint8_t> samples = c.split < 0 ? decoy_samples(c.w, c.h, c.channels)
                                                   : mixed_samples(c.w, c.h, c.channels, c.depth, c.split);
        const SampleView v = view_of(samples, c.w, c.h, c.channels, c.depth);
        for (int effort : {2, 3, 4}) {
            Options options;
            options.effort = effort;
            FrameKind kind = FrameKind::bytes;
            std::vector<uint8_t> archive, single;
            std::vector<FrameRecord> records, single_records;
            ASSERT_TRUE(compress_picture(v, kind, archive, records, "t", options).ok);
            // Made with the same options, so both sides are compared at the same effort. Equality
            // is allowed below because the chooser may settle on this very archive.
            ASSERT_TRUE(compress_picture_layers(v, single, single_records, "t", options).ok);
            EXPECT_LE(cost(archive, records), cost(single, single_records)) << c.what << ", effort " << effort;
        }
    }
}

// Rows from a source, the bands chosen from rows peeked at: the same archive as from memory.
TEST(BandedPictures, RowsFromASourceCodeAsFromMemory) {
    // The callbacks are lambdas without captures, so that they convert to plain function pointers;
    // what they need reaches them through the context pointer, and this is its type.
    struct Picture {
        const std::vector<uint8_t>* samples;
        size_t row;
    };
    // Returns a pointer straight into the samples and leaves the buffer it is offered unused,
    // which is possible because the rows are already in memory.
    auto peek = [](void* context, int32_t y, uint8_t*) -> const uint8_t* {
        const Picture& p = *static_cast<const Picture*>(context);
        return p.samples->data() + static_cast<size_t>(y) * p.row;
    };
    auto read = [](void* context, uint32_t first, uint32_t count, uint8_t* rgb, size_t stride) {
        const Picture& p = *static_cast<const Picture*>(context);
        // Copied row by row because the distance between rows in the destination may be larger
        // than a row.
        for (uint32_t i = 0; i < count; ++i) std::memcpy(rgb + i * stride, p.samples->data() + (first + i) * p.row, p.row);
        return true;
    };
    for (int32_t split : {0, 300, 700})
        for (int effort : {2, 3, 4}) {
        std::vector<uint8_t> samples = mixed_samples(300, 700, 3, 8, split);
        // 900 is the length of a row in bytes, 300 pixels of 3. The same Picture serves the peeks
        // and the reads, so both see the same rows.
        Picture picture{&samples, 900};
        const SampleView v = view_of(samples, 300, 700, 3, 8);
        Options options;
        options.effort = effort;
        FrameKind kind = FrameKind::bytes, streamed_kind = FrameKind::bytes;
        std::vector<uint8_t> archive, streamed;
        std::vector<FrameRecord> records, streamed_records;
        ASSERT_TRUE(compress_picture(v, kind, archive, records, "t", options).ok);
        ASSERT_TRUE(compress_picture_rows(300, 700, RowPeek{peek, &picture}, RowSource{read, &picture}, streamed_kind,
                                          streamed, streamed_records, "t", options)
                        .ok);
        EXPECT_EQ(streamed_kind, kind) << split << ", effort " << effort;
        EXPECT_EQ(streamed, archive) << split << ", effort " << effort;
        // Asserted before the loop, which indexes both lists by the size of one.
        ASSERT_EQ(streamed_records.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(streamed_records[i].data, records[i].data);
    }
}

// Rows handed over in order, never more than the largest band at a time.
TEST(BandedPictures, RowsComeInOrderInBoundedPieces) {
    if (!zstd_codings_available()) GTEST_SKIP() << "no zstd";
    std::vector<uint8_t> samples = mixed_samples(300, 900, 3, 8, 600);
    const SampleView v = view_of(samples, 300, 900, 3, 8);
    Framed f = frame_picture(v, Options{});
    ASSERT_EQ(f.kind, FrameKind::picture_bands);
    FrameInfo info;
    ASSERT_TRUE(read_frame(f.bytes.data(), f.bytes.size(), info, "t").ok);
    // Carries the state from one call of the sink to the next: the row expected next, the largest
    // piece so far, and whether every row has matched.
    struct Seen {
        uint32_t next = 0;
        uint32_t largest = 0;
        bool same = true;
        const std::vector<uint8_t>* samples;
    } seen;
    seen.samples = &samples;
    auto write = [](void* context, uint32_t first, uint32_t count, const uint8_t* rows, size_t stride) {
        Seen& s = *static_cast<Seen*>(context);
        // Once false, same stays false. A piece that starts anywhere but at the expected row,
        // whether a gap, a repeat or a swap, is therefore still seen after the last call.
        s.same = s.same && first == s.next;
        for (uint32_t i = 0; i < count; ++i)
            s.same = s.same && std::memcmp(rows + i * stride, s.samples->data() + (first + i) * 900, 900) == 0;
        s.next = first + count;
        s.largest = std::max(s.largest, count);
        return true;
    };
    ASSERT_TRUE(decompress_picture_rows(f.bytes.data(), info, SampleRowSink{write, &seen}, "t", Options{}).ok);
    EXPECT_TRUE(seen.same);
    // Together with same this shows that each of the 900 rows came exactly once: the pieces joined
    // up and ended at the height. The 900 in the sink is a row's length in bytes instead, 300 * 3.
    EXPECT_EQ(seen.next, 900u);
    EXPECT_LE(seen.largest, static_cast<uint32_t>(MAX_BAND_ROWS));
}

// Damage to the band table (sizes, rows, codings, the picture's size) is refused, never restored.
TEST(BandedPictures, DamagedBandTableIsRefused) {
    if (!zstd_codings_available()) GTEST_SKIP() << "no zstd";
    std::vector<uint8_t> samples = mixed_samples(300, 400, 4, 8, 200);
    const SampleView v = view_of(samples, 300, 400, 4, 8);
    Framed f = frame_picture(v, Options{});
    ASSERT_EQ(f.kind, FrameKind::picture_bands);
    FrameInfo good;
    ASSERT_TRUE(read_frame(f.bytes.data(), f.bytes.size(), good, "t").ok);
    const FrameRecord* table = band_record(good);
    ASSERT_NE(table, nullptr);
    const size_t bands = load_le32(table->data.data() + 8);
    // Two of the edits below reach into the second band's entry.
    ASSERT_GE(bands, 2u);
    struct Edit {
        const char* what;
        size_t at;
        int delta;
    };
    // 14 bytes: four of rows, then a coding byte and a four-byte size for the colour and again for
    // alpha. The second band thus starts at 12 + 14 = 26, and its colour size at 26 + 5 = 31.
    const size_t entry = 4 + 2 * 5;  // rows, then colour and alpha
    const Edit edits[] = {{"width", 0, 1},
                          {"height", 4, -1},
                          {"band count", 8, 1},
                          {"rows of the first band", 12, 1},
                          {"rows moved between bands", 12, -1},
                          {"colour coding", 16, 1},
                          {"colour coding unknown", 16, 40},
                          {"alpha size", 12 + 4 + 5 + 1, 1},
                          {"second band's colour size", 12 + entry + 5, -1}};
    for (const Edit& e : edits) {
        // Each edit starts from a fresh copy, so a refusal is due to that edit alone.
        FrameInfo info = good;
        for (FrameRecord& r : info.records)
            if (r.kind == RecordKind::band_table) r.data[e.at] = static_cast<uint8_t>(r.data[e.at] + e.delta);
        // The first band has lost a row above and the second gains it here. The rows still add up
        // to the height, so a check of the sum alone would not notice.
        if (std::string(e.what) == "rows moved between bands")
            for (FrameRecord& r : info.records)
                if (r.kind == RecordKind::band_table) r.data[12 + entry] = static_cast<uint8_t>(r.data[12 + entry] + 1);
        std::vector<uint8_t> archive(f.bytes.begin() + static_cast<ptrdiff_t>(good.archive_offset), f.bytes.end());
        std::vector<uint8_t> framed;
        // The edited records are wrapped into a new frame, so that reading gets as far as the band
        // table instead of stopping at a frame checksum that no longer fits.
        ASSERT_TRUE(wrap_frame(info, archive.data(), archive.size(), framed).ok);
        SamplePicture back;
        std::vector<FrameRecord> records;
        FrameInfo read;
        const Status s = decompress_framed_samples(framed.data(), framed.size(), back, records, read, "t", Options{});
        EXPECT_FALSE(s.ok) << e.what;
        // A refused frame must also leave no samples behind, so a caller can't mistake a partly
        // restored picture for a result.
        EXPECT_TRUE(back.samples.empty()) << e.what;
    }
    // A byte of the archive changed: the frame checksum catches it before any band is read.
    std::vector<uint8_t> damaged = f.bytes;
    // Flipping a bit with XOR is certain to change the byte, whatever its value was.
    damaged[good.archive_offset + 10] ^= 0x40;
    SamplePicture back;
    std::vector<FrameRecord> records;
    FrameInfo read;
    EXPECT_FALSE(decompress_framed_samples(damaged.data(), damaged.size(), back, records, read, "t", Options{}).ok);
}

}  // namespace
