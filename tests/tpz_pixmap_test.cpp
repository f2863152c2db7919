// Where tpz finds a pixmap's header, pixels and trailing bytes.
#include <gtest/gtest.h>

#include <string>

#include "tpz/pixmap.hpp"

using tilepress::detail::canonical_pixmap_header;
using tilepress::detail::find_pixmap;
using tilepress::detail::PixmapLayout;

// Each row is turned into a whole file in memory and given to find_pixmap. Rows expected to fail
// check only the return value, while accepted rows also check every size that splits the file into
// header, samples and tail.
TEST(TpzPixmap, finds_the_header_the_samples_and_what_follows) {
    const struct {
        const char* name;
        std::string header;  // followed by the samples of a 2 x 1 picture and `tail`
        std::string tail;
        bool pixmap;
        // Rows that leave these out get three channels of one byte each, the plain P6 form.
        uint32_t channels = 3, maxval = 255;
    } cases[] = {
        {"canonical", "P6\n2 1\n255\n", "", true},
        {"comments", "P6\n# one\n#two\n2 1\n255\n", "", true},
        {"comment_between_sizes", "P6 2 # width\n 1\n255\n", "", true},
        {"one_line", "P6 2 1 255 ", "", true},
        {"tabs_and_cr", "P6\t2\t1\r255\r", "", true},
        {"trailing", "P6\n2 1\n255\n", "garbage", true},
        {"second_pixmap", "P6\n2 1\n255\n", "P6\n1 1\n255\nabc", true},
        {"maxval_65535", "P6\n2 1\n65535\n", "", true, 3, 65535},
        {"maxval_15", "P6\n2 1\n15\n", "", true, 3, 15},
        {"maxval_256", "P6\n2 1\n256\n", "", true, 3, 256},
        {"maxval_0", "P6\n2 1\n0\n", "", false},
        {"no_space_after_maxval", "P6\n2 1\n255#\n", "", false},
        {"p5", "P5\n2 1\n255\n", "", true, 1, 255},
        {"p5_16", "P5 2 1 4095\n", "x", true, 1, 4095},
        {"p7_rgba", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", "", true, 4, 255},
        {"p7_grey_alpha_16", "P7\n# made by hand\nHEIGHT 1\nWIDTH 2\nDEPTH 2\nMAXVAL 65535\nENDHDR\n", "", true, 2, 65535},
        {"p7_no_endhdr", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\n", "", false},
        {"p7_depth_5", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n", "", false},
        {"p7_width_twice", "P7\nWIDTH 2\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n", "", false},
        {"p7_unknown_line", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nCOLOUR red\nENDHDR\n", "", false},
        {"p4", "P4\n2 1\n", "", false},
        {"p6_word", "P6x\n2 1\n255\n", "", false},
        {"negative", "P6\n-2 1\n255\n", "", false},
        {"width_0", "P6\n0 1\n255\n", "", false},
        {"too_wide", "P6\n65536 1\n255\n", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Samples take two bytes once maxval passes 255: 2 pixels of 3 channels need 6 bytes at
        // maxval 255 but 12 at 256.
        const size_t pixel_bytes = 2 * c.channels * (c.maxval > 255 ? 2 : 1);
        // The filler 7 is not whitespace, so it cannot be read as more header, and it stays within
        // 15, the smallest maxval accepted here.
        const std::string file = c.header + std::string(pixel_bytes, '\x07') + c.tail;
        PixmapLayout layout;
        const bool found = find_pixmap(reinterpret_cast<const uint8_t*>(file.data()), file.size(), layout);
        EXPECT_EQ(found, c.pixmap);
        if (!found) continue;
        EXPECT_EQ(layout.width, 2);
        EXPECT_EQ(layout.height, 1);
        EXPECT_EQ(layout.channels, c.channels);
        EXPECT_EQ(layout.maxval, c.maxval);
        // This is the stored width of a sample, not the bits maxval needs: 15 still gives 8, and
        // 4095 gives 16.
        EXPECT_EQ(layout.depth, c.maxval > 255 ? 16u : 8u);
        // The header includes the single whitespace byte after maxval, so "P6 2 1 255 " counts as
        // 11.
        EXPECT_EQ(layout.header_size, c.header.size());
        EXPECT_EQ(layout.pixel_bytes, pixel_bytes);
        // A second pixmap after the first is plain trailing data, 14 bytes in that row.
        EXPECT_EQ(layout.trailing_size, c.tail.size());
    }
}

TEST(TpzPixmap, a_missing_byte_is_not_a_pixmap_and_the_canonical_header_is_the_decoders) {
    // A 3 x 2 picture needs 18 sample bytes, one more than given here.
    const std::string file = "P6\n3 2\n255\n" + std::string(17, 'x');
    PixmapLayout layout;
    EXPECT_FALSE(find_pixmap(reinterpret_cast<const uint8_t*>(file.data()), file.size(), layout));
    // The temporary string lives until the call returns, so its pointer is valid only within this
    // expression.
    EXPECT_TRUE(find_pixmap(reinterpret_cast<const uint8_t*>((file + "x").data()), file.size() + 1, layout));
    char header[32];
    const size_t n = canonical_pixmap_header(5, 4, header);
    // The text is built from the returned length, so no terminating null is relied on.
    EXPECT_EQ(std::string(header, n), "P6\n5 4\n255\n");
}
