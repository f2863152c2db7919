// PNGs that read as pictures but that a restore could not write back as they were: tpz keeps
// each as it is, so that --rm never loses one and -d gives back the very bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include "tpz_support.hpp"

using namespace tpz_test;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

namespace {

void put_be32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// A PNG file of these chunks, each with its length and a correct CRC.
std::string png_of(const std::vector<PngChunk>& chunks) {
    std::string png = "\x89PNG\r\n\x1a\n";
    for (const PngChunk& c : chunks) {
        put_be32(png, static_cast<uint32_t>(c.data.size()));
        const std::string body = c.type + c.data;
        png += body;
        put_be32(png, static_cast<uint32_t>(
                          crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    }
    return png;
}

// A 4-bit palette PNG of 16 colours, every index used.
PngFixture palette_fixture() {
    PngFixture f;
    f.width = 16;
    f.height = 6;
    f.colour = PNG_COLOR_TYPE_PALETTE;
    f.depth = 4;
    for (int i = 0; i < 16; ++i)
        f.palette.push_back(png_color{static_cast<png_byte>(i * 13), static_cast<png_byte>(255 - i * 7), static_cast<png_byte>(i * 5)});
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; x += 2) f.samples.push_back(static_cast<uint8_t>(((x + y) % 16) << 4 | ((x + y + 1) % 16)));
    return f;
}

// `png` with its chunks of `type` given `data` instead (CRCs made anew).
std::string with_chunk_data(const std::string& png, const std::string& type, const std::string& data) {
    std::vector<PngChunk> chunks = png_chunks(png);
    for (PngChunk& c : chunks)
        if (c.type == type) c.data = data;
    return png_of(chunks);
}

}  // namespace

TEST(TpzPngRestore, a_png_that_would_not_come_back_is_kept_as_it_is) {
    const std::string palette_png = encode_png(palette_fixture());
    ASSERT_FALSE(palette_png.empty());
    std::string twenty_colours;  // more entries than 4 bits can index
    for (int i = 0; i < 20; ++i) twenty_colours += std::string{static_cast<char>(i * 12), static_cast<char>(i), '\x40'};
    PngFixture rgb;
    rgb.width = 21;
    rgb.height = 9;
    rgb.samples = test_rgb(21, 9, 4);
    const std::string rgb_png = encode_png(rgb);
    const struct {
        const char* name;
        std::string png;
    } cases[] = {
        {"a 4-bit palette of 20 entries", with_chunk_data(palette_png, "PLTE", twenty_colours)},
        {"an IEND chunk with data", with_chunk_data(rgb_png, "IEND", "data inside the end")},
        {"both", with_chunk_data(with_chunk_data(palette_png, "PLTE", twenty_colours), "IEND", "x")},
    };
    for (const auto& c : cases) {
        for (const bool strip : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (strip ? " with --strip" : ""));
            TempDir dir;
            const std::string path = dir.file("odd.png");
            write_file(path, c.png);
            std::vector<std::string> args{"--rm", "-v"};
            if (strip) args.push_back("--strip");
            args.push_back(path);
            TpzRun r = run_tpz(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("PNG kept as it is"), std::string::npos) << r.err;
            ASSERT_FALSE(file_exists(path));
            r = run_tpz({"-d", path + ".tpz"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(text_of(read_file(path)), c.png);
        }
    }
}

TEST(TpzPngRestore, pngs_that_come_back_are_still_coded_as_pictures) {
    // The check that keeps the odd ones does not keep these: the same fixtures, sound.
    const std::string palette_png = encode_png(palette_fixture());
    PngFixture rgb;
    rgb.width = 64;
    rgb.height = 40;
    rgb.samples = test_rgb(64, 40, 5);
    rgb.chunks = {{"tEXt", std::string("Comment\0a picture", 17), false}, {"tIME", std::string(7, '\x01'), true}};
    for (const std::string& png : {palette_png, encode_png(rgb), encode_png(rgb) + "bytes after IEND"}) {
        TempDir dir;
        const std::string path = dir.file("fine.png");
        write_file(path, png);
        const TpzRun r = run_tpz({"-v", "--image", path});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("kept as it is"), std::string::npos) << r.err;
        const TpzRun back = run_tpz({"-dc", path + ".tpz"});
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(png_chunks(back.out).size(), png_chunks(png).size());
        int w = 0, h = 0, w2 = 0, h2 = 0;
        std::vector<uint8_t> a, b;
        ASSERT_TRUE(decode_png_rgb(png, w, h, a));
        ASSERT_TRUE(decode_png_rgb(back.out, w2, h2, b));
        EXPECT_EQ(a, b);
    }
}
