// Pixmap reader and writer: the header dialect, every failure message, the writer's layout.
#include <gtest/gtest.h>

#include <cstring>

#include "image/ppm.hpp"
#include "test_support.hpp"

using namespace test_support;

namespace {

std::string pixel_bytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 7 + 1));
    return s;
}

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
        const std::string data = pixel_bytes(3 * c.width * c.height);
        const Status status = read_text(image, c.header + data);
        ASSERT_TRUE(status.ok) << status.message;
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(std::memcmp(image.pixels.data, data.data(), data.size()), 0);
        EXPECT_EQ(image.pixels.count, 3u * (c.width * c.height + 16));
    }
}

TEST(ReadPpm, refuses_bad_headers_with_their_message) {
    struct Case {
        const char* name;
        std::string file;
        std::string message;
    };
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
        EXPECT_EQ(image.pixels.data, nullptr);
    }
}

TEST(ReadPpm, height_zero_and_extra_bytes) {
    Image image;
    ASSERT_TRUE(read_text(image, "P6\n7 0\n255\n").ok);
    EXPECT_EQ(image.width, 7);
    EXPECT_EQ(image.height, 0);

    const std::string data = pixel_bytes(6);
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
    EXPECT_EQ(status.message, dir.path.string() + ": Is a directory\n");

    write_file(dir.file("empty.ppm"), std::string());
    status = read_ppm(image, dir.file("empty.ppm"));
    EXPECT_EQ(status.message, "Invalid image format (must be 'P6')\n");

    // The size check against the file happens before the pixel buffer is allocated.
    write_file(dir.file("huge.ppm"), std::string("P6\n65535 65535\n255\nabc"));
    status = read_ppm(image, dir.file("huge.ppm"));
    EXPECT_EQ(status.message, "Error loading image '" + dir.file("huge.ppm") + "'\n");
}

TEST(ReadPpm, mapped_reader_gives_the_stream_readers_results) {
    // The same files through read_ppm and read_ppm_mapped: equal sizes and pixels, or equal messages.
    TempDir dir;
    struct Case {
        const char* name;
        std::string file;
    };
    // A 16-byte header and 4080 pixel bytes: the pixels end exactly on a page boundary, so the
    // spare bytes after them lie past the file's last page.
    const Case cases[] = {
        {"comments", "P6\n# a comment\n3 2\n255\n" + pixel_bytes(18)},
        {"extra_bytes_after_rows", "P6\n2 1\n255\n" + pixel_bytes(6) + "tail"},
        {"ends_on_a_page", "P6\n#\n1360 1\n255\n" + pixel_bytes(3 * 1360)},
        {"height_0", "P6\n7 0\n255\n"},
        {"one_byte_short", "P6\n2 2\n255\n" + pixel_bytes(11)},
        {"magic_P5", "P5\n1 1\n255\n"},
        {"maxval_65535", "P6\n1 1\n65535\n" + pixel_bytes(6)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".ppm");
        write_file(path, c.file);
        Image streamed;
        Image mapped;
        const Status a = read_ppm(streamed, path);
        const Status b = read_ppm_mapped(mapped, path);
        ASSERT_EQ(a.ok, b.ok);
        EXPECT_EQ(a.message, b.message);
        if (!a.ok) continue;
        if (std::string(c.name) == "ends_on_a_page") {
            ASSERT_EQ(c.file.size(), 4096u);
        }
        EXPECT_EQ(mapped.width, streamed.width);
        EXPECT_EQ(mapped.height, streamed.height);
        const size_t bytes = 3 * static_cast<size_t>(streamed.width) * streamed.height;
        EXPECT_EQ(std::memcmp(image_bytes(mapped), image_bytes(streamed), bytes), 0);
        // The spare bytes after the last pixel are readable: the file's own bytes, then zeros.
        ASSERT_NE(mapped.mapped_pixels, nullptr);
        const size_t start = static_cast<size_t>(mapped.mapped_pixels - mapped.mapping.data) + bytes;
        for (size_t i = start; i < start + 3 * IMAGE_SPARE_PIXELS; ++i)
            EXPECT_EQ(mapped.mapping.data[i], i < c.file.size() ? static_cast<uint8_t>(c.file[i]) : 0) << i;
    }
    // A missing file and a directory: the stream reader's messages.
    for (const std::string& path : {dir.file("missing.ppm"), dir.path.string()}) {
        Image a;
        Image b;
        EXPECT_EQ(read_ppm(a, path).message, read_ppm_mapped(b, path).message) << path;
    }
}

TEST(WritePpm, writes_header_and_rows) {
    TempDir dir;
    Image image;
    image.width = 5;
    image.height = 4;
    ASSERT_TRUE(image.pixels.allocate(3 * (20 + 16)));
    for (size_t i = 0; i < image.pixels.count; ++i) image.pixels.data[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(write_ppm(image, dir.file("out.ppm")).ok);
    const auto bytes = read_file(dir.file("out.ppm"));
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
    EXPECT_EQ(write_ppm(image, in_missing_dir).message, "Unable to open file '" + in_missing_dir + "'\n");
    // /dev/full accepts the open and fails every write.
    if (file_exists("/dev/full")) {
        EXPECT_EQ(write_ppm(image, "/dev/full").message, "Unable to write file '/dev/full'\n");
    }
}
