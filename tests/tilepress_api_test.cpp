// The public interface: in-memory archives are byte for byte the archive files, round trips are
// exact from caller-owned buffers of exact size, and failures carry the command's messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_images.hpp"
#include "test_support.hpp"
#include "tilepress/tilepress.h"

using namespace tilepress::detail;

using namespace test_support;
using namespace test_images;

namespace {

// Checks the in-memory compression calls against their file counterparts. The same pixels or bytes
// are compressed once from a buffer and once from a file in a temporary folder, the two archives
// are compared byte for byte, and the in-memory archive is restored and compared with the source.
// Picture inputs are generated, and a helper puts a P6 header in front of the raw RGB to make the
// matching pixmap. The failure test compares message texts and also checks what is left in the
// output objects.
std::vector<uint8_t> ppm_bytes(int32_t width, int32_t height, const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> file = bytes_of("P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n");
    file.insert(file.end(), rgb.begin(), rgb.end());
    return file;
}

struct PictureCase {
    const char* name;
    int32_t width, height;
    // A plain function pointer, so the table's lambdas must not capture; they supply the noise
    // level, colour or default seed that a pointer to the generator itself could not.
    Image (*make)(int32_t, int32_t);
};

// With height 0, no_rows has an empty pixel buffer and a pixmap that is nothing but its header.
const PictureCase kPictures[] = {
    {"one_pixel", 1, 1, [](int32_t w, int32_t h) { return smooth_image(w, h, 0); }},
    {"no_rows", 5, 0, [](int32_t w, int32_t h) { return smooth_image(w, h, 0); }},
    {"two_by_two_tiles", 300, 200, [](int32_t w, int32_t h) { return smooth_image(w, h, 3); }},
    {"odd_edges_screenshot", 259, 97, [](int32_t w, int32_t h) { return screenshot_image(w, h); }},
    {"noise", 64, 48, [](int32_t w, int32_t h) { return noise_image(w, h); }},
    {"flat", 40, 30, [](int32_t w, int32_t h) { return flat_image(w, h, 0, 0, 0); }},
};

}  // namespace

TEST(PublicApi, image_in_memory_is_the_archive_file_and_restores_exactly) {
    TempDir dir;
    for (const PictureCase& c : kPictures) {
        SCOPED_TRACE(c.name);
        // The generated image has spare bytes after its last pixel; copying only 3 * width *
        // height bytes leaves them out, so they cannot hide a read past the end.
        const std::vector<uint8_t> rgb = pixel_bytes(c.make(c.width, c.height));  // exact size: ASan sees the end
        ASSERT_EQ(rgb.size(), 3u * c.width * c.height);

        std::vector<uint8_t> archive{1, 2, 3};  // replaced, not appended to
        tilepress::Status s = tilepress::compress_image(rgb.data(), c.width, c.height, archive);
        ASSERT_TRUE(s.ok) << s.message;

        const std::string pixmap = dir.file("in.ppm"), arc = dir.file("in.arc"), back = dir.file("back.ppm");
        write_file(pixmap, ppm_bytes(c.width, c.height, rgb));
        ASSERT_TRUE(tilepress::compress_image_file(arc, pixmap, tilepress::Options{}).ok);  // the same default
        EXPECT_EQ(archive, read_file(arc));

        tilepress::Picture picture;
        s = tilepress::decompress_image(archive.data(), archive.size(), picture);
        ASSERT_TRUE(s.ok) << s.message;
        EXPECT_EQ(picture.width, c.width);
        EXPECT_EQ(picture.height, c.height);
        EXPECT_EQ(picture.rgb, rgb);

        // Overwrites the file route's archive with the in-memory one, so the file decoder is fed
        // the buffer encoder's output. Comparing whole pixmaps afterwards covers the header as
        // well as the pixels.
        write_file(arc, archive);
        ASSERT_TRUE(tilepress::decompress_image_file(arc, back).ok);
        EXPECT_EQ(read_file(back), read_file(pixmap));
    }
}

TEST(PublicApi, bytes_in_memory_are_the_archive_file_and_restore_exactly) {
    TempDir dir;
    Random random(7);
    std::vector<uint8_t> text(50001), mixed(120000);
    // The literal has 22 characters before its terminating zero, so i % 22 repeats the phrase
    // without ever picking up the zero.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("tilepress codes bytes "[i % 22]);
    // The first 60000 bytes use the full range and the rest only values 0 to 4, so the statistics
    // change sharply partway through.
    for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<uint8_t>(i < 60000 ? random.below(256) : random.below(5));
    // The empty input comes first; its data() may be null, and it must still produce an archive
    // that restores to nothing.
    const std::vector<std::vector<uint8_t>> inputs = {{}, {9, 9}, {1, 2}, text, mixed};
    for (const auto& input : inputs) {
        SCOPED_TRACE(testing::Message() << input.size() << " bytes");
        std::vector<uint8_t> archive{1, 2, 3};
        ASSERT_TRUE(tilepress::compress_bytes(input.data(), input.size(), archive).ok);
        write_file(dir.file("in"), input);
        ASSERT_TRUE(tilepress::compress_byte_file(dir.file("in.arc"), dir.file("in")).ok);
        EXPECT_EQ(archive, read_file(dir.file("in.arc")));

        // Starts with stale bytes, so the comparison also proves that the output is replaced; for
        // the empty input it must end up empty.
        std::vector<uint8_t> back{4, 5};
        const tilepress::Status s = tilepress::decompress_bytes(archive.data(), archive.size(), back);
        ASSERT_TRUE(s.ok) << s.message;
        EXPECT_EQ(back, input);
    }
}

TEST(PublicApi, failures_carry_the_command_messages) {
    TempDir dir;
    const std::vector<uint8_t> rgb = pixel_bytes(smooth_image(300, 200, 3));
    // Non-empty on purpose, so the emptiness check below shows that a refused call clears its
    // output.
    std::vector<uint8_t> archive{1};
    tilepress::Status s = tilepress::compress_image(rgb.data(), -1, 200, archive, "pic");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.message, "Invalid image size (error loading 'pic')\n");
    EXPECT_TRUE(archive.empty());

    // A picture wider than the archive can describe: the same refusal as for the pixmap file.
    const std::vector<uint8_t> wide(3 * 65536, 7);
    const std::string wide_path = dir.file("wide.ppm");
    write_file(wide_path, ppm_bytes(65536, 1, wide));
    const tilepress::Status from_file = tilepress::compress_image_file(dir.file("wide.arc"), wide_path);
    // Passing the path as the name makes the two messages comparable, although this call reads the
    // pixels from memory.
    s = tilepress::compress_image(wide.data(), 65536, 1, archive, wide_path);
    EXPECT_FALSE(s.ok);
    EXPECT_FALSE(from_file.ok);
    EXPECT_EQ(s.message, from_file.message);
    EXPECT_FALSE(file_exists(dir.file("wide.arc")));

    // A cut image archive.
    ASSERT_TRUE(tilepress::compress_image(rgb.data(), 300, 200, archive).ok);
    tilepress::Picture picture;
    // A stale width, so that reading 0 afterwards proves the failed call reset the picture.
    picture.width = 3;
    s = tilepress::decompress_image(archive.data(), archive.size() - 1, picture, "cut");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.message, "Error loading image 'cut'\n");
    EXPECT_EQ(picture.width, 0);
    EXPECT_TRUE(picture.rgb.empty());

    // A cut byte archive keeps the bytes of the complete records before the cut.
    std::vector<uint8_t> data(70000);
    // The multiplication binds before the shift, and the cast keeps the low byte: i = 100 gives
    // 10000 >> 7 = 78.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * i >> 7);
    ASSERT_TRUE(tilepress::compress_bytes(data.data(), data.size(), archive).ok);
    std::vector<uint8_t> back;
    s = tilepress::decompress_bytes(archive.data(), archive.size() - 1, back, "cut");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.message, "Error loading archive 'cut'\n");
    // Unlike a cut image, which leaves nothing, this keeps a prefix: with the last byte missing,
    // the final 20000 of the 70000 bytes are dropped and the first 50000 stay.
    EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + 50000));

    const std::string missing = dir.file("missing");
    // The archive path comes first in all four calls, so the missing input is the second argument
    // when compressing and the first when decompressing.
    for (const tilepress::Status& failed :
         {tilepress::compress_image_file(dir.file("a.arc"), missing), tilepress::decompress_image_file(missing, dir.file("p")),
          tilepress::compress_byte_file(dir.file("a.arc"), missing), tilepress::decompress_byte_file(missing, dir.file("f"))}) {
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.message, "Unable to open file '" + missing + "'\n");
    }
}
