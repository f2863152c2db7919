// Pixmap reader and writer: the header dialect, every failure message, the writer's layout.
#include <gtest/gtest.h>

#include <cstring>

#include "image/ppm.hpp"
#include "test_support.hpp"

using namespace tilepress::detail;

using namespace test_support;

namespace {

std::string pixel_bytes(size_t n) {
    std::string s;
    // The bytes run 1, 8, 15 and so on, wrapping at 256. Neighbours always differ, so pixel data
    // read from a shifted start does not match.
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 7 + 1));
    return s;
}

// The default name is the one the expected messages below quote.
Status read_text(Image& image, const std::string& text, const std::string& name = "pic.ppm") {
    const auto bytes = bytes_of(text);
    return read_ppm_memory(image, bytes.data(), bytes.size(), name);
}

}  // namespace

TEST(ReadPpm, accepts_the_dialect) {
    struct Case {
        const char* name;
        std::string header;
        int32_t width, height;
    };
    // Comments are taken between the magic line and the size, and the size may span two lines.
    // Text after 255 is skipped up to the line's end, where the pixels start. In the last case the
    // first line runs past 15 characters, and the size is still found in the part beyond them.
    const Case cases[] = {
        {"two_comment_lines", "P6\n# one\n# two\n3 2\n255\n", 3, 2},
        {"separate_lines", "P6\n3\n2\n255\n", 3, 2},
        {"words_after_255", "P6\n3 2\n255 trailing words\n", 3, 2},
        {"long_first_line_starting_P6", "P6 this-is-long\n3 2\n255\n", 3, 2},
        {"first_line_over_15_chars", "P6xxxxxxxxxxxxx 3 2\n255\n", 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        // Exactly the 18 bytes of a 3 x 2 picture, so a reader that starts too late runs short and
        // one that starts too early fails the comparison.
        const std::string data = pixel_bytes(3 * c.width * c.height);
        const Status status = read_text(image, c.header + data);
        ASSERT_TRUE(status.ok) << status.message;
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(std::memcmp(image.pixels.data, data.data(), data.size()), 0);
        // The buffer has room for 16 pixels more than the picture: 3 x (6 + 16) = 66 bytes here.
        // count is in bytes, not pixels.
        EXPECT_EQ(image.pixels.count, 3u * (c.width * c.height + 16));
    }
}

TEST(ReadPpm, refuses_bad_headers_with_their_message) {
    struct Case {
        const char* name;
        std::string file;
        std::string message;
    };
    // The message depends on how far the reader gets: magic, size, maximum value, then pixel data.
    // A comment is refused after the size, and also after a blank line. 4294967296 is 2^32, which
    // 32 bits would wrap to 0, yet it must be reported as a bad size. 65535 x 65535 parses but
    // needs 12884508675 bytes, so it fails against the data present. Seventeen bytes are one short
    // of a 3 x 2 picture.
    const Case cases[] = {
        {"empty_file", "", "Invalid image format (must be 'P6')\n"},
        {"magic_P3", "P3\n1 1\n255\n1 2 3\n", "Invalid image format (must be 'P6')\n"},
        {"magic_P5", "P5\n1 1\n255\nx", "Invalid image format (must be 'P6')\n"},
        {"one_line_header", "P6 1 1 255\nabc", "Invalid image size (error loading 'pic.ppm')\n"},
        {"missing_height", "P6\n3\n", "Invalid image size (error loading 'pic.ppm')\n"},
        {"not_numeric", "P6\nx 2\n255\n", "Invalid image size (error loading 'pic.ppm')\n"},
        {"negative_width", "P6\n-3 2\n255\n", "Invalid image size (error loading 'pic.ppm')\n"},
        {"comment_after_size", "P6\n3 2\n# c\n255\n", "Invalid rgb component (error loading 'pic.ppm')\n"},
        {"blank_before_comment", "P6\n\n# c\n3 2\n255\n", "Invalid image size (error loading 'pic.ppm')\n"},
        {"file_ends_in_comment", "P6\n# no end", "Invalid image size (error loading 'pic.ppm')\n"},
        {"missing_maxval", "P6\n3 2\n", "Invalid rgb component (error loading 'pic.ppm')\n"},
        {"maxval_65535", "P6\n3 2\n65535\n", "'pic.ppm' does not have 8-bits components\n"},
        {"maxval_huge", "P6\n3 2\n99999999999\n", "'pic.ppm' does not have 8-bits components\n"},
        {"width_0", "P6\n0 2\n255\nabc", "Error loading image 'pic.ppm'\n"},
        {"missing_last_byte", "P6\n3 2\n255\n" + std::string(17, 'a'), "Error loading image 'pic.ppm'\n"},
        {"huge_declared_size", "P6\n65535 65535\n255\nab", "Error loading image 'pic.ppm'\n"},
        {"size_beyond_int", "P6\n4294967296 1\n255\n", "Invalid image size (error loading 'pic.ppm')\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        const Status status = read_text(image, c.file);
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.message, c.message);
        // No failure may leave a pixel buffer behind, including those found only after the whole
        // header was accepted.
        EXPECT_EQ(image.pixels.data, nullptr);
    }
}

TEST(ReadPpm, height_zero_and_extra_bytes) {
    Image image;
    // Height 0 is a valid picture with no pixel bytes, unlike width 0, which the test above
    // expects to be refused.
    ASSERT_TRUE(read_text(image, "P6\n7 0\n255\n").ok);
    EXPECT_EQ(image.width, 7);
    EXPECT_EQ(image.height, 0);

    const std::string data = pixel_bytes(6);
    // The same Image is read into again, so the second read must replace the 7 x 0 result. Bytes
    // after the last pixel are ignored.
    ASSERT_TRUE(read_text(image, "P6\n2 1\n255\n" + data + "extra bytes").ok);
    EXPECT_EQ(std::memcmp(image.pixels.data, data.data(), 6), 0);
}

TEST(ReadPpm, file_errors) {
    TempDir dir;
    Image image;
    Status status = read_ppm(image, dir.file("missing.ppm"));
    EXPECT_EQ(status.message, "Unable to open file '" + dir.file("missing.ppm") + "'\n");

    // A directory opens but cannot be read: the standard library's report for the path.
    status = read_ppm(image, dir.path.string());
    // This report has the form "path: reason", without the quotes of the reader's own messages.
    // The reason is the system's text for EISDIR.
    EXPECT_EQ(status.message, dir.path.string() + ": Is a directory\n");

    write_file(dir.file("empty.ppm"), std::string());
    status = read_ppm(image, dir.file("empty.ppm"));
    EXPECT_EQ(status.message, "Invalid image format (must be 'P6')\n");

    // The size check against the file happens before the pixel buffer is allocated.
    write_file(dir.file("huge.ppm"), std::string("P6\n65535 65535\n255\nabc"));
    status = read_ppm(image, dir.file("huge.ppm"));
    EXPECT_EQ(status.message, "Error loading image '" + dir.file("huge.ppm") + "'\n");
}

TEST(WritePpm, writes_header_and_rows) {
    TempDir dir;
    Image image;
    image.width = 5;
    image.height = 4;
    // 20 pixels for 5 x 4 and 16 more, the same spare room the reader allocates.
    ASSERT_TRUE(image.pixels.allocate(3 * (20 + 16)));
    // The spare pixels are filled too. They must not reach the file, which the size check below
    // would show.
    for (size_t i = 0; i < image.pixels.count; ++i) image.pixels.data[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(write_ppm(image, dir.file("out.ppm")).ok);
    const auto bytes = read_file(dir.file("out.ppm"));
    // The header is 3 + 4 + 4 = 11 bytes and the pixels are 5 x 4 x 3 = 60, with no padding
    // between rows.
    ASSERT_EQ(bytes.size(), 11u + 60u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 11), "P6\n5 4\n255\n");
    for (size_t i = 0; i < 60; ++i) EXPECT_EQ(bytes[11 + i], static_cast<uint8_t>(i));

    Image back;
    ASSERT_TRUE(read_ppm(back, dir.file("out.ppm")).ok);
    EXPECT_EQ(std::memcmp(back.pixels.data, image.pixels.data, 60), 0);
}

TEST(WritePpm, reports_failures) {
    TempDir dir;
    Image image;
    image.width = 1;
    image.height = 1;
    ASSERT_TRUE(image.pixels.allocate(3 * 17));
    const std::string in_missing_dir = dir.file("no/such/dir/out.ppm");
    // The writer does not create missing parent directories.
    EXPECT_EQ(write_ppm(image, in_missing_dir).message, "Unable to open file '" + in_missing_dir + "'\n");
    // /dev/full accepts the open and fails every write.
    if (file_exists("/dev/full")) {
        // The whole output is only 14 bytes, which a buffered stream may hold until it is flushed
        // or closed, so an error that appears that late must be reported as well. Systems without
        // this device skip the check.
        EXPECT_EQ(write_ppm(image, "/dev/full").message, "Unable to write file '/dev/full'\n");
    }
}
