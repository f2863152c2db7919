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
using tilepress::Status;
using tilepress::detail::PngPicture;
using tilepress::detail::tpz_code;
using tilepress::detail::TpzError;
using tilepress::detail::read_png;
using tilepress::detail::write_png;

namespace {

constexpr int W = 13;  // odd sizes: partial bytes at the end of packed rows
constexpr int H = 7;

// Packs one sample per pixel (or per channel) at `depth` bits into PNG rows.
std::vector<uint8_t> pack(const std::vector<int>& values, int per_row, int depth) {
    const size_t row_bytes = (static_cast<size_t>(per_row) * depth + 7) / 8;
    const size_t rows = values.size() / static_cast<size_t>(per_row);
    std::vector<uint8_t> out(row_bytes * rows, 0);
    for (size_t r = 0; r < rows; ++r)
        for (int i = 0; i < per_row; ++i) {
            const int v = values[r * per_row + i];
            if (depth == 8) {
                out[r * row_bytes + i] = static_cast<uint8_t>(v);
            } else if (depth == 16) {
                out[r * row_bytes + 2 * i] = static_cast<uint8_t>(v >> 8);
                out[r * row_bytes + 2 * i + 1] = static_cast<uint8_t>(v);
            } else {
                const size_t bit = static_cast<size_t>(i) * depth;
                out[r * row_bytes + bit / 8] |= static_cast<uint8_t>(v << (8 - depth - bit % 8));
            }
        }
    return out;
}

struct ColourCase {
    std::string name;
    PngFixture fixture;
    std::vector<uint8_t> expected;  // RGB; empty when the picture is refused
    ErrorCode refusal = ErrorCode::ok;
};

std::vector<ColourCase> colour_cases() {
    std::vector<ColourCase> cases;
    const std::vector<uint8_t> rgb = test_rgb(W, H, 4);
    const size_t n = static_cast<size_t>(W) * H;
    auto base = [](int colour, int depth) {
        PngFixture f;
        f.width = W;
        f.height = H;
        f.colour = colour;
        f.depth = depth;
        return f;
    };
    auto grey_rgb = [&](const std::vector<int>& grey, int depth) {
        std::vector<uint8_t> out;
        for (int g : grey)
            for (int c = 0; c < 3; ++c) out.push_back(static_cast<uint8_t>(g * 255 / ((1 << depth) - 1)));
        return out;
    };
    {  // 8-bit RGB, plain and interlaced
        PngFixture f = base(PNG_COLOR_TYPE_RGB, 8);
        f.samples = rgb;
        cases.push_back({"rgb8", f, rgb});
        f.interlaced = true;
        cases.push_back({"rgb8_interlaced", f, rgb});
    }
    {  // RGB with alpha: opaque kept, one pixel at 254 refused
        std::vector<int> rgba;
        for (size_t i = 0; i < n; ++i) rgba.insert(rgba.end(), {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 255});
        PngFixture f = base(PNG_COLOR_TYPE_RGBA, 8);
        f.samples = pack(rgba, 4 * W, 8);
        cases.push_back({"rgba8_opaque", f, rgb});
        f.interlaced = true;
        cases.push_back({"rgba8_opaque_interlaced", f, rgb});
        f.interlaced = false;
        rgba[4 * 40 + 3] = 254;
        f.samples = pack(rgba, 4 * W, 8);
        cases.push_back({"rgba8_transparent", f, {}, tpz_code(TpzError::png_transparency)});
    }
    for (int depth : {1, 2, 4, 8}) {  // greyscale at every depth
        std::vector<int> grey(n);
        for (size_t i = 0; i < n; ++i) grey[i] = static_cast<int>((i * 7 + i / W) % (1u << depth));
        PngFixture f = base(PNG_COLOR_TYPE_GRAY, depth);
        f.samples = pack(grey, W, depth);
        cases.push_back({"grey" + std::to_string(depth), f, grey_rgb(grey, depth)});
    }
    {  // greyscale with alpha; greyscale with a colour key that no pixel has, and one that a pixel has
        std::vector<int> grey(n);
        std::vector<int> ga;
        for (size_t i = 0; i < n; ++i) {
            grey[i] = static_cast<int>((i * 37) % 250);
            ga.insert(ga.end(), {grey[i], 255});
        }
        PngFixture f = base(PNG_COLOR_TYPE_GRAY_ALPHA, 8);
        f.samples = pack(ga, 2 * W, 8);
        cases.push_back({"grey_alpha_opaque", f, grey_rgb(grey, 8)});
        ga[1] = 0;
        f.samples = pack(ga, 2 * W, 8);
        cases.push_back({"grey_alpha_transparent", f, {}, tpz_code(TpzError::png_transparency)});
        PngFixture k = base(PNG_COLOR_TYPE_GRAY, 8);
        k.samples = pack(grey, W, 8);
        k.trns = {0, 252};  // 252 is never a sample here
        cases.push_back({"grey_key_unused", k, grey_rgb(grey, 8)});
        k.trns = {0, static_cast<uint8_t>(grey[5])};
        cases.push_back({"grey_key_used", k, {}, tpz_code(TpzError::png_transparency)});
    }
    {  // RGB with a colour key
        PngFixture k = base(PNG_COLOR_TYPE_RGB, 8);
        k.samples = rgb;
        k.trns = {0, 1, 0, 2, 0, 3};
        bool used = false;
        for (size_t i = 0; i < n; ++i) used |= rgb[3 * i] == 1 && rgb[3 * i + 1] == 2 && rgb[3 * i + 2] == 3;
        EXPECT_FALSE(used);
        cases.push_back({"rgb_key_unused", k, rgb});
        k.trns = {0, rgb[0], 0, rgb[1], 0, rgb[2]};
        cases.push_back({"rgb_key_used", k, {}, tpz_code(TpzError::png_transparency)});
    }
    for (int depth : {1, 4, 8}) {  // palettes; alpha on an entry that pixels use, and on one they do not
        const int entries = 1 << depth;
        std::vector<png_color> palette;
        for (int e = 0; e < entries; ++e)
            palette.push_back(png_color{static_cast<png_byte>(e * 29), static_cast<png_byte>(255 - e * 3),
                                        static_cast<png_byte>(e * 77)});
        std::vector<int> index(n);
        for (size_t i = 0; i < n; ++i) index[i] = static_cast<int>((i * 5 + i / W) % static_cast<size_t>(entries - 1));
        std::vector<uint8_t> expected;
        for (int e : index) expected.insert(expected.end(), {palette[e].red, palette[e].green, palette[e].blue});
        PngFixture f = base(PNG_COLOR_TYPE_PALETTE, depth);
        f.samples = pack(index, W, depth);
        f.palette = palette;
        cases.push_back({"palette" + std::to_string(depth), f, expected});
        f.trns.assign(static_cast<size_t>(entries), 255);
        f.trns.back() = 0;  // the last entry is never used
        cases.push_back({"palette" + std::to_string(depth) + "_alpha_unused", f, expected});
        f.trns[static_cast<size_t>(index[3])] = 128;
        cases.push_back({"palette" + std::to_string(depth) + "_alpha_used", f, {}, tpz_code(TpzError::png_transparency)});
    }
    {  // 16-bit components
        std::vector<int> wide;
        for (size_t i = 0; i < 3 * n; ++i) wide.push_back(static_cast<int>(rgb[i]) * 257);
        PngFixture f = base(PNG_COLOR_TYPE_RGB, 16);
        f.samples = pack(wide, 3 * W, 16);
        cases.push_back({"rgb16", f, {}, tpz_code(TpzError::png_depth)});
        std::vector<int> grey(n, 1000);
        PngFixture g = base(PNG_COLOR_TYPE_GRAY, 16);
        g.samples = pack(grey, W, 16);
        cases.push_back({"grey16", g, {}, tpz_code(TpzError::png_depth)});
    }
    return cases;
}

std::string zlib_of(const std::string& text) {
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
    const std::string nul(1, '\0');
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

std::vector<FrameRecord> expected_records(const PngFixture& f) {
    std::vector<FrameRecord> records;
    for (const PngChunk& c : f.chunks) {
        if (!tilepress::detail::is_kept_png_chunk(c.type.c_str())) continue;
        const std::string bytes = c.type + c.data;
        records.push_back(FrameRecord{c.after_image ? RecordKind::png_chunk_after : RecordKind::png_chunk_before,
                                      std::vector<uint8_t>(bytes.begin(), bytes.end())});
    }
    return records;
}

Status read(const std::string& bytes, PngPicture& picture, bool keep = true) {
    return read_png(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), keep, picture, "x.png");
}

}  // namespace

TEST(TpzPng, every_colour_type_becomes_rgb_or_is_refused) {
    for (const ColourCase& c : colour_cases()) {
        SCOPED_TRACE(c.name);
        const std::string bytes = encode_png(c.fixture);
        ASSERT_FALSE(bytes.empty());
        PngPicture picture;
        const Status s = read(bytes, picture);
        if (c.refusal != ErrorCode::ok) {
            EXPECT_EQ(s.code, c.refusal);
            EXPECT_TRUE(picture.rgb.empty());
            continue;
        }
        ASSERT_TRUE(s.ok) << s.message;
        EXPECT_EQ(picture.width, W);
        EXPECT_EQ(picture.height, H);
        EXPECT_EQ(picture.rgb, c.expected);
    }
}

TEST(TpzPng, refusals_say_why) {
    PngFixture f;
    f.width = 2;
    f.height = 1;
    f.colour = PNG_COLOR_TYPE_RGBA;
    f.samples = {1, 2, 3, 255, 4, 5, 6, 0};
    PngPicture picture;
    EXPECT_EQ(read(encode_png(f), picture).message, "'x.png' has transparent pixels (8-bit RGB only)\n");
    f.colour = PNG_COLOR_TYPE_GRAY;
    f.depth = 16;
    f.samples = {1, 2, 3, 4};
    EXPECT_EQ(read(encode_png(f), picture).message, "'x.png' has 16-bit components (8-bit RGB only)\n");
    // An animation control chunk: the frames after the default picture would be lost.
    PngFixture animated;
    animated.width = 2;
    animated.height = 1;
    animated.samples = {1, 2, 3, 4, 5, 6};
    animated.chunks = {{"acTL", std::string("\0\0\0\x02\0\0\0\0", 8)}};
    EXPECT_EQ(read(encode_png(animated), picture).message, "'x.png' is an animated PNG (one picture only)\n");
    animated.chunks.clear();
    EXPECT_TRUE(read(encode_png(animated), picture).ok);
}

TEST(TpzPng, kept_chunks_come_back_in_order_and_are_written_back) {
    const PngFixture f = chunky_fixture();
    const std::string bytes = encode_png(f);
    PngPicture picture;
    ASSERT_TRUE(read(bytes, picture).ok);
    const std::vector<FrameRecord> expected = expected_records(f);
    ASSERT_EQ(picture.chunks.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(picture.chunks[i].kind, expected[i].kind) << i;
        EXPECT_EQ(picture.chunks[i].data, expected[i].data) << i;
    }
    PngPicture bare;
    ASSERT_TRUE(read(bytes, bare, false).ok);
    EXPECT_TRUE(bare.chunks.empty());
    EXPECT_EQ(bare.rgb, picture.rgb);

    std::vector<uint8_t> written;
    ASSERT_TRUE(write_png(picture.rgb.data(), W, H, picture.chunks, written, "y.png").ok);
    const std::string again(written.begin(), written.end());
    int w = 0;
    int h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(decode_png_rgb(again, w, h, rgb));
    EXPECT_EQ(rgb, f.samples);
    std::vector<PngChunk> kept = ancillary_chunks(bytes);
    kept.erase(std::remove_if(kept.begin(), kept.end(), [](const PngChunk& c) { return c.type == "prVt"; }), kept.end());
    const std::vector<PngChunk> back = ancillary_chunks(again);
    ASSERT_EQ(back.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(back[i].type, kept[i].type) << i;
        EXPECT_EQ(back[i].data, kept[i].data) << i;
        EXPECT_EQ(back[i].after_image, kept[i].after_image) << i;
    }
}

TEST(TpzPng, damage_and_impossible_sizes_are_refused_without_reserving_memory) {
    const std::string good = encode_png(chunky_fixture());
    PngPicture picture;
    for (size_t size = 0; size < good.size(); ++size) {
        const std::string cut = good.substr(0, size);
        const Status s = read(cut, picture);
        EXPECT_FALSE(s.ok) << "cut to " << size;
    }
    for (size_t i = 8; i < good.size(); ++i) {  // a flipped bit fails a chunk check or still decodes
        std::string damaged = good;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x04);
        const Status s = read(damaged, picture);
        if (!s.ok) {
            EXPECT_TRUE(picture.rgb.empty());
        }
    }
    // Sides that the data cannot fill: 60000 x 60000 pixels from a few bytes of image data.
    PngFixture small;
    small.width = 1;
    small.height = 1;
    small.samples = {1, 2, 3};
    std::string huge = encode_png(small);
    const uint8_t side[4] = {0, 0, 0xEA, 0x60};
    huge.replace(16, 4, reinterpret_cast<const char*>(side), 4);
    huge.replace(20, 4, reinterpret_cast<const char*>(side), 4);
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(huge.data() + 12), 17);
    for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    EXPECT_EQ(read(huge, picture).code, tpz_code(TpzError::png_damaged));
    const uint8_t too_wide[4] = {0, 1, 0, 0};  // 65536
    huge.replace(16, 4, reinterpret_cast<const char*>(too_wide), 4);
    EXPECT_EQ(read(huge, picture).code, ErrorCode::image_too_large);
}
