// Whole images through compression and decompression: every pixmap comes back bit for bit.
#include <gtest/gtest.h>

#include <vector>

#include "image/image_compress.hpp"
#include "image/image_decompress.hpp"
#include "image/ppm.hpp"
#include "test_images.hpp"
#include "test_support.hpp"

using namespace tilepress::detail;

namespace {

using namespace test_support;

uint32_t u16_at(const std::vector<uint8_t>& a, size_t at) { return a[at] | (a[at + 1] << 8); }

std::vector<uint8_t> compress(const Image& image) {
    std::vector<uint8_t> archive;
    const Status status = image_compress_memory(image, archive, "pic.ppm");
    EXPECT_TRUE(status.ok) << status.message;
    return archive;
}

// The sizes are compared before the pixels, since a 2 x 3 and a 3 x 2 picture can hold the same
// bytes. An ASSERT here leaves this helper but not the calling test, so a loop goes on with its
// next case.
void expect_round_trip(const Image& image) {
    const std::vector<uint8_t> archive = compress(image);
    Image out;
    const Status status = image_decompress_memory(archive.data(), archive.size(), out, "pic.arc");
    ASSERT_TRUE(status.ok) << status.message;
    ASSERT_EQ(out.width, image.width);
    ASSERT_EQ(out.height, image.height);
    ASSERT_EQ(test_images::pixel_bytes(out), test_images::pixel_bytes(image));
}

// A picture with a checkerboard of 0 and 255 in one channel: the largest residuals of all.
Image extreme_image(int32_t w, int32_t h) {
    Image image = test_images::smooth_image(w, h, 10);
    // The channel changes every 7 rows: red in rows 0 to 6, green in 7 to 13, blue in 14 to 20,
    // then red again. Within such a band neighbours across and down differ by 255 in that channel,
    // while the other two stay smooth.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) image.pixels.data[3 * (y * w + x) + (y / 7) % 3] = (x + y) % 2 ? 255 : 0;
    return image;
}

TEST(ImageRoundTrip, restores_generated_pictures) {
    struct Case {
        const char* name;
        Image image;
    };
    // The sizes aim at edges of the format and of the loops: single pixels, rows and columns,
    // widths such as 130 and 131 that leave a remainder by 4, and 251 x 100 = 25100 pixels, just
    // past the 25000 that 15-bit lengths serve.
    Case cases[] = {
        {"smooth photo-like", test_images::smooth_image(640, 400, 6)},
        {"smooth, heavy noise", test_images::smooth_image(333, 222, 70)},
        {"screenshot", test_images::screenshot_image(800, 600)},
        {"uniform noise", test_images::noise_image(300, 200)},
        {"flat colour", test_images::flat_image(257, 161, 9, 200, 77)},
        {"extreme residuals", extreme_image(190, 130)},
        {"one pixel", test_images::noise_image(1, 1)},
        {"one pixel wide", test_images::smooth_image(1, 300, 20)},
        {"one pixel high", test_images::smooth_image(1000, 1, 20)},
        {"26-bit lengths", test_images::smooth_image(251, 100, 15)},
        {"largest full tile", test_images::screenshot_image(381, 237)},
        {"width not a multiple of 4", test_images::smooth_image(131, 37, 30)},
        {"width 130, noise", test_images::noise_image(130, 90)},
        {"one pixel edge tiles", test_images::smooth_image(16385, 2, 40)},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        expect_round_trip(e.image);
    }
}

TEST(ImageRoundTrip, restores_the_bundled_photograph) {
    Image image;
    const Status status = read_ppm(image, std::string(TILEPRESS_SOURCE_DIR) + "/samples/sample.ppm");
    ASSERT_TRUE(status.ok) << status.message;
    const std::vector<uint8_t> archive = compress(image);
    // Doubling the archive's size, rather than halving the picture's, keeps the comparison exact
    // for odd sizes.
    EXPECT_LT(archive.size() * 2, test_images::pixel_bytes(image).size()) << "a photograph compresses to under half";
    expect_round_trip(image);
}

TEST(ImageRoundTrip, lengths_beyond_15_bits_restart_with_128_by_80_tiles) {
    // 250 x 100 pixels: one full tile of 25000 pixels with 15-bit lengths. Each component is 0 or
    // 255 at random, and a prediction lies within 125 of at most one of them, so at least half of
    // the residuals need escape bytes and a plane is longer than 32767 bytes.
    Image noise = test_images::noise_image(250, 100);
    // The low bit picks the value. With half of the residuals escaped, a plane takes 25000 + 12500
    // = 37500 bytes, beyond the 32767 that a 15-bit field can hold.
    for (size_t i = 0; i < 3 * 25000; ++i) noise.pixels.data[i] = noise.pixels.data[i] & 1 ? 255 : 0;
    const std::vector<uint8_t> archive = compress(noise);
    // The header shows the restart: without it the fields would record the single 250 x 100 tile.
    EXPECT_EQ(u16_at(archive, 6), 128u);
    EXPECT_EQ(u16_at(archive, 8), 80u);
    expect_round_trip(noise);

    // A smooth picture of the same size keeps its chosen tile, and noise one column wider gets
    // 26-bit lengths instead.
    EXPECT_EQ(u16_at(compress(test_images::smooth_image(250, 100, 3)), 6), 250u);
    // 251 x 100 = 25100 pixels get 26-bit lengths, which hold even the longest plane of 2 x 25100
    // bytes, so no restart is needed.
    EXPECT_EQ(u16_at(compress(test_images::noise_image(251, 100)), 6), 251u);
}

TEST(ImageRoundTrip, compression_is_deterministic) {
    const Image image = test_images::screenshot_image(300, 200);
    // Catches output that depends on leftover memory or timing, which a round trip alone would not
    // reveal.
    EXPECT_EQ(compress(image), compress(image));
}

TEST(ImageRoundTrip, refuses_pictures_the_archive_cannot_describe) {
    // The header has 16 bits for each side, and 65536 needs 17. Both sides are tried, and the
    // 65535 after the loop is the largest width that fits.
    for (const auto& size : {std::pair{65536, 1}, std::pair{1, 65536}}) {
        const Image image = test_images::flat_image(size.first, size.second, 1, 2, 3);
        std::vector<uint8_t> archive;
        const Status status = image_compress_memory(image, archive, "big.ppm");
        EXPECT_EQ(status.message, "Image too large (error loading 'big.ppm')\n");
        EXPECT_TRUE(archive.empty());
    }
    expect_round_trip(test_images::smooth_image(65535, 1, 5));
}

TEST(ImageRoundTripCli, compresses_and_restores_files) {
    TempDir dir;
    const std::string pic = dir.file("pic.ppm"), arc = dir.file("pic.arc"), out = dir.file("out.ppm");
    ASSERT_TRUE(write_ppm(test_images::smooth_image(300, 200, 8), pic).ok);
    // The archive is the first path for both commands: the output when compressing, the input when
    // restoring. Success prints nothing on either stream.
    RunResult r = run_tilepress({"c", "i", arc, pic});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    r = run_tilepress({"d", "i", arc, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(out), read_file(pic));
}

TEST(ImageRoundTripCli, one_pixel_archive_restores_the_exact_pixmap) {
    TempDir dir;
    const std::string arc = dir.file("one.arc"), out = dir.file("one.ppm");
    // The last three bytes are doubled components: halving 0x14, 0x28 and 0x3C gives the pixel
    // 0x0A, 0x14, 0x1E expected in the pixmap.
    write_file(arc, std::vector<uint8_t>{0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x50, 0x00, 0x16,
                                         0x00, 0x00, 0x00, 0x07, 0x00, 0x0E, 0x00, 0x1C, 0x00, 0x00, 0x80,
                                         0x00, 0x10, 0x00, 0x02, 0x40, 0x00, 0x08, 0x00, 0x01, 0x20, 0x00,
                                         0x04, 0x80, 0x00, 0x03, 0x00, 0x00, 0x00, 0x14, 0x28, 0x3C});
    const RunResult r = run_tilepress({"d", "i", arc, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(out), bytes_of(std::string("P6\n1 1\n255\n") + "\x0A\x14\x1E"));

    const std::string empty_arc = dir.file("empty.arc"), empty_out = dir.file("empty.ppm");
    // A picture without rows still restores to a pixmap: the header with width 5 and height 0, and
    // no pixel bytes.
    write_file(empty_arc, std::vector<uint8_t>{0, 0, 5, 0, 0, 0, 0x80, 0, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(run_tilepress({"d", "i", empty_arc, empty_out}).status, 0);
    EXPECT_EQ(read_file(empty_out), bytes_of("P6\n5 0\n255\n"));
}

TEST(ImageRoundTripCli, failures_leave_no_output_file) {
    TempDir dir;
    const std::string big = dir.file("big.ppm"), arc = dir.file("big.arc");
    // The pixmap is complete, with all 3 x 65536 pixel bytes, so the width is the one reason left
    // to refuse it.
    write_file(big, "P6\n65536 1\n255\n" + std::string(3 * 65536, 'x'));
    RunResult r = run_tilepress({"c", "i", arc, big});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Image too large (error loading '" + big + "')\n");
    EXPECT_FALSE(file_exists(arc));

    const std::string damaged = dir.file("damaged.arc"), out = dir.file("out.ppm");
    // All 18 fixed bytes are there, but S = 0 leaves the one 4 x 4 tile without plane records or
    // weights.
    write_file(damaged, std::vector<uint8_t>{0, 0, 4, 0, 4, 0, 0x80, 0, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    r = run_tilepress({"d", "i", damaged, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error loading image '" + damaged + "'\n");
    EXPECT_FALSE(file_exists(out));
}

}  // namespace
