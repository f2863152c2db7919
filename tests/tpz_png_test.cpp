// tpz's PNG reader and writer in process: every colour type, refusals, kept chunks, damage.
#include <gtest/gtest.h>
#include <zlib.h>

#include "tpz/png_io.hpp"
#include "tpz/tpz_status.hpp"
#include "tpz_support.hpp"

using namespace tpz_test;
using tilepress::ErrorCode;
using tilepress::FrameRecord;
using tilepress::RecordKind;
using tilepress::SampleView;
using tilepress::Status;
using tilepress::detail::PngPicture;
using tilepress::detail::tpz_code;
using tilepress::detail::TpzError;
using tilepress::detail::read_png;
using tilepress::detail::write_png;

namespace {

// Since 13 is odd, packed rows end in a partly filled byte at depths 1, 2 and 4: 13 pixels take 2,
// 4 and 7 bytes.
constexpr int W = 13;  // odd sizes: partial bytes at the end of packed rows
constexpr int H = 7;

// Packs one sample per pixel (or per channel) at `depth` bits into PNG rows.
std::vector<uint8_t> pack(const std::vector<int>& values, int per_row, int depth) {
    // Rounds up to whole bytes, because a PNG row starts on a byte boundary: 13 samples at 2 bits
    // are 26 bits, so (26 + 7) / 8 gives 4 bytes.
    const size_t row_bytes = (static_cast<size_t>(per_row) * depth + 7) / 8;
    const size_t rows = values.size() / static_cast<size_t>(per_row);
    std::vector<uint8_t> out(row_bytes * rows, 0);
    for (size_t r = 0; r < rows; ++r)
        for (int i = 0; i < per_row; ++i) {
            // Each value must fit in `depth` bits. Nothing masks it below, so a larger one at a
            // packed depth would spill into the bits of its left neighbour.
            const int v = values[r * per_row + i];
            if (depth == 8) {
                out[r * row_bytes + i] = static_cast<uint8_t>(v);
            } else if (depth == 16) {
                // High byte first, as PNG stores 16-bit samples; sample_ints later reads the
                // decoded ones in the machine's own order.
                out[r * row_bytes + 2 * i] = static_cast<uint8_t>(v >> 8);
                out[r * row_bytes + 2 * i + 1] = static_cast<uint8_t>(v);
            } else {
                // The leftmost sample takes the highest bits. At depth 2, sample 5 starts at bit
                // 10, so it lands in byte 1 shifted left by 8 - 2 - 2 = 4. The OR relies on `out`
                // starting as zeros.
                const size_t bit = static_cast<size_t>(i) * depth;
                out[r * row_bytes + bit / 8] |= static_cast<uint8_t>(v << (8 - depth - bit % 8));
            }
        }
    return out;
}

// One picture for the round-trip test. When `refusal` is not ok, the test checks only the error
// code and the empty samples, so channels, depth and expected are left at 0 or empty in such
// cases.
struct ColourCase {
    std::string name;
    PngFixture fixture;
    uint32_t channels = 3;          // of the samples read
    uint32_t depth = 8;
    std::vector<int> expected;      // the samples read, one int each
    ErrorCode refusal = ErrorCode::ok;
};

// Builds the table in three groups: plain colour types, colour keys, then palettes. Each case
// pairs a fixture for encode_png with the samples read_png must return, both derived from the same
// value list, so that an error in the reader cannot hide in the expectation.
std::vector<ColourCase> colour_cases() {
    std::vector<ColourCase> cases;
    const size_t n = static_cast<size_t>(W) * H;
    auto base = [](int colour, int depth) {
        PngFixture f;
        f.width = W;
        f.height = H;
        f.colour = colour;
        f.depth = depth;
        return f;
    };
    // Samples of `per_pixel` channels at `depth` bits: smooth, with noise in the low bits.
    auto values = [&](int per_pixel, int depth, uint32_t seed) {
        std::vector<int> v(n * per_pixel);
        uint32_t state = seed;
        for (size_t i = 0; i < v.size(); ++i) {
            // A fixed linear generator that wraps modulo 2^32, so each seed gives the same samples
            // on every run.
            state = state * 1664525u + 1013904223u;
            // The shift leaves 12 noise bits (0 to 4095) and the modulo keeps the value within the
            // depth, as pack() requires; at depth 1 this leaves 0 or 1.
            v[i] = static_cast<int>((i * 977 + (state >> 20)) % (1u << depth));
        }
        return v;
    };
    const struct {
        const char* name;
        int colour, per_pixel;
    } plain[] = {{"grey", PNG_COLOR_TYPE_GRAY, 1}, {"grey_alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 2},
                 {"rgb", PNG_COLOR_TYPE_RGB, 3}, {"rgba", PNG_COLOR_TYPE_RGB_ALPHA, 4}};
    for (const auto& p : plain) {
        for (int depth : {1, 2, 4, 8, 16}) {
            // PNG allows fewer than 8 bits per sample for grey and palette pictures only, and
            // palettes get their own loop below.
            if (depth < 8 && p.colour != PNG_COLOR_TYPE_GRAY) continue;
            const std::vector<int> v = values(p.per_pixel, depth, static_cast<uint32_t>(depth));
            PngFixture f = base(p.colour, depth);
            f.samples = pack(v, p.per_pixel * W, depth);
            // Depths below 8 are expected as one byte per sample holding the stored value, not
            // stretched to 0..255: a 1-bit white pixel reads as 1.
            cases.push_back({p.name + std::to_string(depth), f, static_cast<uint32_t>(p.per_pixel),
                             depth == 16 ? 16u : 8u, v});
            if (depth == 8) {
                // The fixture's rows stay in normal order, since libpng splits them into the
                // interlace passes itself. The expected samples are therefore the same as without
                // interlacing.
                f.interlaced = true;
                cases.push_back({p.name + std::string("8_interlaced"), f, static_cast<uint32_t>(p.per_pixel), 8, v});
            }
        }
    }
    {  // colour keys: the pixels as they are, the key a chunk of its own
        const std::vector<int> grey = values(1, 8, 3);
        PngFixture k = base(PNG_COLOR_TYPE_GRAY, 8);
        k.samples = pack(grey, W, 8);
        // A key is stored as 16 bits, high byte first, even for 8-bit grey. It takes the value of
        // pixel 5, so at least one pixel matches it, yet one channel is expected: a key must not
        // turn into alpha.
        k.trns = {0, static_cast<uint8_t>(grey[5])};
        cases.push_back({"grey_key", k, 1, 8, grey});
        const std::vector<int> rgb = values(3, 16, 4);
        PngFixture c = base(PNG_COLOR_TYPE_RGB, 16);
        c.samples = pack(rgb, 3 * W, 16);
        // The red key is the first pixel's full 16-bit red; green and blue are 2 and 3.
        c.trns = {static_cast<uint8_t>(rgb[0] >> 8), static_cast<uint8_t>(rgb[0]), 0, 2, 0, 3};
        cases.push_back({"rgb16_key", c, 3, 16, rgb});
    }
    for (int depth : {1, 2, 4, 8}) {  // palettes: colours, and alpha from tRNS for the entries it has
        // At depth 8 the palette has 200 entries rather than 256, so a palette shorter than its
        // depth allows is covered too.
        const int entries = depth == 8 ? 200 : 1 << depth;
        std::vector<png_color> palette;
        // The colours must all differ, because the index has to be found again from the colour.
        // Green alone ensures it: steps of 3 modulo 256 do not repeat within 256 entries, so entry
        // 1 has 252 and entry 86 wraps to 253.
        for (int e = 0; e < entries; ++e)
            palette.push_back(png_color{static_cast<png_byte>(e * 29), static_cast<png_byte>(255 - e * 3),
                                        static_cast<png_byte>(e * 77 + e / 3)});
        std::vector<int> index(n);
        // Steps through the entries with a shift of one per row. Entry 1 is used at every depth,
        // which the repeated-colour case below needs: at depth 8, pixel 79 gives 79 * 5 + 6 = 401,
        // and 401 % 200 = 1.
        for (size_t i = 0; i < n; ++i) index[i] = static_cast<int>((i * 5 + i / W) % static_cast<size_t>(entries));
        PngFixture f = base(PNG_COLOR_TYPE_PALETTE, depth);
        f.samples = pack(index, W, depth);
        f.palette = palette;
        std::vector<int> rgb;
        for (int e : index) rgb.insert(rgb.end(), {palette[e].red, palette[e].green, palette[e].blue});
        cases.push_back({"palette" + std::to_string(depth), f, 3, 8, rgb});
        // One alpha fewer than there are entries, so the last entry has none and must read as 255.
        // At depth 4 that is 15 alphas for 16 entries; at depth 1 only entry 0 has one.
        f.trns.assign(static_cast<size_t>(entries > 2 ? entries - 1 : 1), 255);
        f.trns[0] = 0;
        if (f.trns.size() > 1) f.trns[1] = 128;
        std::vector<int> rgba;
        for (int e : index)
            rgba.insert(rgba.end(), {palette[e].red, palette[e].green, palette[e].blue,
                                     static_cast<size_t>(e) < f.trns.size() ? f.trns[static_cast<size_t>(e)] : 255});
        cases.push_back({"palette" + std::to_string(depth) + "_trns", f, 4, 8, rgba});
        // A colour twice in the palette, the later entry used: its index cannot be told from the colour.
        PngFixture twice = base(PNG_COLOR_TYPE_PALETTE, depth);
        // This fixture has no tRNS, so entries 0 and 1 are identical in every respect and alpha
        // cannot tell them apart.
        twice.palette = palette;
        twice.palette[1] = twice.palette[0];
        twice.samples = f.samples;
        cases.push_back({"palette" + std::to_string(depth) + "_repeated_colour", twice, 0, 0, {},
                         tpz_code(TpzError::png_not_coded)});
    }
    return cases;
}

// Widens the samples to ints for comparison with the expected lists. The depth must be 8 or 16: a
// smaller one would make the step 0 and the loop endless.
std::vector<int> sample_ints(const PngPicture& p) {
    std::vector<int> v;
    for (size_t i = 0; i < p.samples.size(); i += p.depth / 8) {
        if (p.depth == 8) {
            v.push_back(p.samples[i]);
        } else {
            uint16_t s;
            // Copied rather than read through a cast pointer, as the byte buffer promises no
            // alignment for 16-bit access.
            std::memcpy(&s, &p.samples[i], 2);
            v.push_back(s);
        }
    }
    return v;
}

// Every chunk but the image data, as the file has them, up to IEND.
std::vector<PngChunk> chunks_but_image_data(const std::string& bytes) {
    std::vector<PngChunk> out;
    for (const PngChunk& c : png_chunks(bytes)) {
        if (c.type != "IDAT") out.push_back(c);
        // Stopping here matters when bytes follow IEND: png_chunks walks on to the end of the
        // string and would take 12 or more trailing bytes for another chunk.
        if (c.type == "IEND") break;
    }
    return out;
}

std::string zlib_of(const std::string& text) {
    // `size` goes in as the room available, the worst case for this input, and comes back as the
    // length used, to which the string is then cut.
    uLongf size = compressBound(text.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
    out.resize(size);
    return out;
}

// A picture with every kind of kept chunk, some after the image data, and one private chunk.
PngFixture chunky_fixture() {
    PngFixture f;
    f.width = W;
    f.height = H;
    f.samples = test_rgb(W, H, 8);
    // A string built with an explicit length, because appending the literal "\0" would add
    // nothing. The chunk data below with zero bytes inside passes its length for the same reason.
    const std::string nul(1, '\0');
    // A final `true` places a chunk after the image data; encode_png turns it into libpng's
    // location flag.
    f.chunks = {
        {"iCCP", "tiny profile" + nul + nul + zlib_of(std::string(300, 'p') + "icc")},
        {"gAMA", std::string("\x00\x00\xb1\x8f", 4)},
        {"cHRM", std::string(32, '\x01')},
        {"sRGB", std::string(1, '\0')},
        {"pHYs", std::string("\x00\x00\x0b\x13\x00\x00\x0b\x13\x01", 9)},
        {"eXIf", std::string("MM\x00\x2a\x00\x00\x00\x08\x00\x00", 10)},
        {"iTXt", "XML:com.adobe.xmp" + nul + nul + nul + nul + "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"},
        {"tEXt", "Title" + nul + "a test picture"},
        {"prVt", "private data that is not kept"},
        {"zTXt", "Comment" + nul + nul + zlib_of("compressed comment text")},
        {"tIME", std::string("\x07\xea\x0c\x18\x0c\x00\x00", 7), true},
        {"tEXt", "Author" + nul + "after the pixels", true},
    };
    return f;
}

Status read(const std::string& bytes, PngPicture& picture, bool keep = true) {
    return read_png(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), keep, picture, "x.png");
}

// Sets the CRC of the chunk whose length field is at `at` right again.
void fix_crc(std::string& png, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(png.data() + at);
    // The first byte is widened before the shift, since a value of 0x80 or more shifted by 24
    // would not fit in an int.
    const uint32_t length = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    // A PNG CRC covers the type and the data but not the length field, hence the start at `at + 4`
    // and the 4 extra bytes. For IHDR at 8, with 13 data bytes, the CRC is written to bytes 29 to
    // 32.
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(png.data() + at + 4), 4 + length);
    for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<char>(crc >> (24 - 8 * i));
}

// A whole chunk: length, type, data, CRC ("tEXta" is the type tEXt with data "a").
std::string chunk(const std::string& type_and_data, const std::string& data) {
    const std::string body = type_and_data + data;
    std::string out;
    // The length counts the data without the 4 type bytes, so the two arguments together must hold
    // at least those 4: "tEXta" gives 1.
    const uint32_t length = static_cast<uint32_t>(body.size() - 4);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(length >> (8 * i)));
    out += body;
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(crc >> (8 * i)));
    return out;
}

// Where the chunk of `type` starts (its length field).
size_t chunk_at(const std::string& png, const std::string& type) {
    // Begins after the 8-byte signature. Each step adds the data length plus 12 for the length,
    // type and CRC fields; the first match wins, and npos means there is none.
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(png.data() + at);
        const uint32_t length = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        if (png.compare(at + 4, 4, type) == 0) return at;
        at += 12 + length;
    }
    return std::string::npos;
}

}  // namespace

TEST(TpzPng, every_colour_type_and_depth_reads_as_its_samples_and_writes_back_the_same_chunks) {
    for (const ColourCase& c : colour_cases()) {
        SCOPED_TRACE(c.name);
        const std::string bytes = encode_png(c.fixture);
        ASSERT_FALSE(bytes.empty());
        PngPicture picture;
        const Status s = read(bytes, picture);
        // A refused picture must leave no samples behind, and there is nothing to write back.
        if (c.refusal != ErrorCode::ok) {
            EXPECT_EQ(s.code, c.refusal);
            EXPECT_TRUE(picture.samples.empty());
            continue;
        }
        ASSERT_TRUE(s.ok) << s.message;
        EXPECT_EQ(picture.width, W);
        EXPECT_EQ(picture.height, H);
        EXPECT_EQ(picture.channels, c.channels);
        EXPECT_EQ(picture.depth, c.depth);
        EXPECT_EQ(sample_ints(picture), c.expected);
        EXPECT_EQ(picture.interlaced, c.fixture.interlaced);
        // Written back: every chunk as it was (IHDR's interlace byte aside), the same pixels.
        std::vector<uint8_t> written;
        ASSERT_TRUE(write_png(sample_view(picture), picture.chunks, picture.trailing, written, "y.png").ok);
        const std::string again(written.begin(), written.end());
        std::vector<PngChunk> want = chunks_but_image_data(bytes);
        // Byte 12 is the last of IHDR's 13 data bytes, the interlace method. The writer is
        // expected to produce plain rows even from an interlaced source, so 0 is wanted there.
        want[0].data[12] = 0;
        const std::vector<PngChunk> got = chunks_but_image_data(again);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].type, want[i].type) << i;
            EXPECT_EQ(got[i].data, want[i].data) << i;
            EXPECT_EQ(got[i].after_image, want[i].after_image) << i;
        }
        if (!c.fixture.interlaced) {
            // 33 bytes are the signature (8) and the IHDR chunk: length 4, type 4, data 13, CRC 4.
            // An interlaced source differs in its last data byte and so in the CRC.
            EXPECT_EQ(again.substr(0, 33), bytes.substr(0, 33)) << "the same IHDR chunk";
        }
        int w0 = 0, h0 = 0, w1 = 0, h1 = 0;
        std::vector<uint8_t> rgb0, rgb1;
        // libpng decodes both files, so a mistake shared by tpz's reader and writer would still
        // show. This compares 8-bit RGB only; reading back with tpz below compares full depth and
        // alpha.
        ASSERT_TRUE(decode_png_rgb(bytes, w0, h0, rgb0));
        ASSERT_TRUE(decode_png_rgb(again, w1, h1, rgb1));
        EXPECT_EQ(rgb1, rgb0);
        PngPicture back;
        ASSERT_TRUE(read(again, back).ok);
        EXPECT_EQ(back.samples, picture.samples);
    }
}

TEST(TpzPng, every_chunk_is_kept_in_its_place_and_strip_keeps_only_the_picture) {
    PngFixture f = chunky_fixture();
    f.colour = PNG_COLOR_TYPE_PALETTE;
    f.depth = 4;
    for (int e = 0; e < 16; ++e) f.palette.push_back(png_color{static_cast<png_byte>(e * 16), 7, static_cast<png_byte>(255 - e)});
    f.trns = {0, 99, 255, 3};
    std::vector<int> index(static_cast<size_t>(W) * H);
    // 13 is also the width, so each row counts 0 to 12. Entries 13 to 15 are never used by a
    // pixel, yet PLTE must come back with them.
    for (size_t i = 0; i < index.size(); ++i) index[i] = static_cast<int>(i % 13);
    f.samples = pack(index, W, 4);
    // Pushed after the chunks that follow the pixels, but written before the image: encode_png
    // places by flag, and with a palette the flag means after PLTE.
    f.chunks.push_back({"bKGD", std::string(1, '\x05')});  // after PLTE by PNG's rules
    f.chunks.push_back({"hIST", std::string(32, '\x01')});
    const std::string bytes = encode_png(f) + "data after IEND";
    PngPicture picture;
    ASSERT_TRUE(read(bytes, picture).ok);
    EXPECT_EQ(std::string(picture.trailing.begin(), picture.trailing.end()), "data after IEND");
    // The records are the chunks, in order, private one included, with their places.
    const std::vector<PngChunk> want = chunks_but_image_data(bytes);
    ASSERT_EQ(picture.chunks.size() + 1, want.size());  // IEND is not a record
    for (size_t i = 0; i < picture.chunks.size(); ++i) {
        EXPECT_EQ(tilepress::png_chunk_type(picture.chunks[i]), want[i].type) << i;
        // A record's data begins with the 4-byte chunk type, which png_chunks reports separately,
        // so it is skipped here.
        EXPECT_EQ(std::string(picture.chunks[i].data.begin() + 4, picture.chunks[i].data.end()), want[i].data) << i;
        EXPECT_EQ(picture.chunks[i].kind == RecordKind::png_chunk_after, want[i].after_image) << i;
    }
    std::vector<uint8_t> written;
    ASSERT_TRUE(write_png(sample_view(picture), picture.chunks, picture.trailing, written, "y.png").ok);
    const std::string again(written.begin(), written.end());
    // The same chunks in the same order (the palette's entries in theirs), the bytes after IEND.
    const std::vector<PngChunk> got = chunks_but_image_data(again);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].type, want[i].type) << i;
        EXPECT_EQ(got[i].data, want[i].data) << i;
        EXPECT_EQ(got[i].after_image, want[i].after_image) << i;
    }
    EXPECT_EQ(again.substr(again.size() - 15), "data after IEND");
    PngPicture bare;
    // With `keep` false only the chunks needed to interpret the pixels remain; even the colour
    // profile and bKGD are dropped.
    ASSERT_TRUE(read(bytes, bare, false).ok);
    EXPECT_EQ(bare.samples, picture.samples);
    std::vector<std::string> kept;
    for (const FrameRecord& r : bare.chunks) kept.push_back(tilepress::png_chunk_type(r));
    EXPECT_EQ(kept, (std::vector<std::string>{"IHDR", "PLTE", "tRNS"}));
}

TEST(TpzPng, damage_is_refused_and_named) {
    const std::string good = encode_png(chunky_fixture());
    PngPicture picture;
    // A text chunk whose CRC does not match: the damage is reported, never laundered.
    std::string bad_crc = good;
    const size_t text = chunk_at(good, "tEXt");
    ASSERT_NE(text, std::string::npos);
    // Offset 8 is the first data byte, so this turns the "i" of "Title" into "I". The text stays
    // plausible and only the CRC can reveal the change.
    bad_crc[text + 9] ^= 0x20;
    Status s = read(bad_crc, picture);
    EXPECT_EQ(s.code, tpz_code(TpzError::png_chunk_crc));
    EXPECT_EQ(s.message, "damaged PNG (CRC of chunk tEXt)\n");
    // A chunk declaring more than PNG allows, or than the file holds: refused before it is read.
    std::string huge_chunk = good;
    // A top byte of 0x80 makes the length at least 2^31, over PNG's limit of 2^31 - 1. The 0x10
    // below gives about 268 million, a legal length that the file cannot hold.
    huge_chunk[text] = '\x80';
    EXPECT_EQ(read(huge_chunk, picture).code, tpz_code(TpzError::png_damaged));
    huge_chunk[text] = '\x10';
    EXPECT_EQ(read(huge_chunk, picture).code, tpz_code(TpzError::png_damaged));
    // Image data split by another chunk.
    const size_t image = chunk_at(good, "IDAT");
    const auto* p = reinterpret_cast<const uint8_t*>(good.data() + image);
    const uint32_t length = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    const std::string data = good.substr(image + 8, length);
    // Both halves and the empty text chunk between them carry correct CRCs, so their order is the
    // only thing left to refuse.
    const std::string split = good.substr(0, image) + chunk("IDAT", data.substr(0, 5)) + chunk("tEXta", "") +
                              chunk("IDAT", data.substr(5)) + good.substr(image + 12 + length);
    EXPECT_EQ(read(split, picture).code, tpz_code(TpzError::png_damaged));
    // The counterpart: the same two halves side by side are legal PNG and must be read, which
    // shows that the split itself is not what was refused above.
    const std::string joined = good.substr(0, image) + chunk("IDAT", data.substr(0, 5)) + chunk("IDAT", data.substr(5)) +
                               good.substr(image + 12 + length);
    EXPECT_TRUE(read(joined, picture).ok);
}

TEST(TpzPng, cuts_flips_and_impossible_sizes_are_refused_without_reserving_memory) {
    const std::string good = encode_png(chunky_fixture());
    PngPicture picture;
    // Tries every proper prefix, from the empty file to one lacking only the last CRC byte.
    for (size_t size = 0; size < good.size(); ++size) {
        const std::string cut = good.substr(0, size);
        const Status s = read(cut, picture);
        EXPECT_FALSE(s.ok) << "cut to " << size;
    }
    for (size_t i = 8; i < good.size(); ++i) {  // a flipped bit fails a chunk check (its CRC at least)
        std::string damaged = good;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x04);
        const Status s = read(damaged, picture);
        EXPECT_FALSE(s.ok) << "byte " << i;
        EXPECT_TRUE(picture.samples.empty());
    }
    // Sides that the data cannot fill: 60000 x 60000 pixels from a few bytes of image data.
    PngFixture small;
    small.width = 1;
    small.height = 1;
    small.samples = {1, 2, 3};
    std::string huge = encode_png(small);
    const uint8_t side[4] = {0, 0, 0xEA, 0x60};
    // Width and height are the first two IHDR fields, at bytes 16 and 20, after the signature and
    // the chunk's length and type.
    huge.replace(16, 4, reinterpret_cast<const char*>(side), 4);
    huge.replace(20, 4, reinterpret_cast<const char*>(side), 4);
    // Without a correct CRC the read would fail on the checksum and never test the size. As RGB,
    // 60000 x 60000 pixels would need 10.8 billion bytes.
    fix_crc(huge, 8);
    EXPECT_EQ(read(huge, picture).code, tpz_code(TpzError::png_damaged));
    const uint8_t too_wide[4] = {0, 1, 0, 0};  // 65536: more than an image archive holds, kept as bytes
    huge.replace(16, 4, reinterpret_cast<const char*>(too_wide), 4);
    fix_crc(huge, 8);
    // The height is still 60000, so the data is too short here as well; the different code
    // requires the limit on a side to take precedence over the missing data.
    EXPECT_EQ(read(huge, picture).code, tpz_code(TpzError::png_not_coded));
}
