// Small files that declare huge pictures: each must end with its one-line message and status 1,
// refused before the big buffer is reserved. The executable runs with its memory capped, so a
// file that makes it reserve gigabytes fails here even on a system that overcommits.
#include <gtest/gtest.h>

#include "capped_run.hpp"
#include "entropy/entropy.hpp"
#include "test_support.hpp"

using namespace tilepress::detail;

using namespace test_support;

TEST(HostilePixmap, huge_declared_size_is_refused_before_allocation) {
    struct Case {
        const char* name;
        std::string file;
        const char* message;  // %s: the pixmap's path
    };
    const char* const cut = "Error loading image '%s'\n";
    const char* const too_large = "Image too large (error loading '%s')\n";
    const Case cases[] = {
        {"65535_square_two_bytes", "P6\n65535 65535\n255\nab", cut},
        {"65535_square_one_row_short", "P6\n65535 65535\n255\n" + std::string(3 * 65535 - 1, 'x'), cut},
        {"int_max_square", "P6\n2147483647 2147483647\n255\n", too_large},
        {"one_column_int_max_rows", "P6\n1 2147483647\n255\nabc", too_large},
        {"int_max_columns_one_row", "P6\n2147483647 1\n255\n" + std::string(100, 'x'), too_large},
        {"after_comments", "P6\n# a comment\n40000\n40000\n255 and words\nxyz", cut},
    };
    TempDir dir;
    const std::string pic = dir.file("pic.ppm");
    const std::string arc = dir.file("pic.arc");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(pic, c.file);
        const RunResult r = run_capped({"c", "i", arc, pic});
        std::string expected = c.message;
        expected.replace(expected.find("%s"), 2, pic);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(file_exists(arc));
    }
}

namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// An image archive: the frame with the given sizes around `side` (a whole number of words) and
// `payload`.
std::vector<uint8_t> image_archive(uint32_t width, uint32_t height, uint32_t tile_width, uint32_t tile_height,
                                   const std::vector<uint8_t>& side, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> out;
    put16(out, 0);
    put16(out, width);
    put16(out, height);
    put16(out, tile_width);
    put16(out, tile_height);
    put32(out, static_cast<uint32_t>(side.size()));
    out.insert(out.end(), side.begin(), side.end());
    put32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Side stream of `tiles` tile records, each three run planes of value 0 and length `length` (in
// fields of `length_bits`, a 26-bit one as 10 high bits then 16 low bits) and nine weights of 0.
std::vector<uint8_t> run_tiles(uint32_t tiles, uint32_t length, uint32_t length_bits = 15) {
    std::vector<uint8_t> side;
    uint64_t bits = 0;
    uint32_t filled = 0;
    auto put = [&](uint32_t value, uint32_t n) {
        bits |= static_cast<uint64_t>(value) << filled;
        filled += n;
        while (filled >= 16) {
            put16(side, static_cast<uint32_t>(bits & 0xFFFF));
            bits >>= 16;
            filled -= 16;
        }
    };
    for (uint32_t t = 0; t < tiles; ++t) {
        for (int c = 0; c < 3; ++c) {
            put(1, 1);  // not coded
            put(0, 1);  // run
            put(0, 8);  // value
            if (length_bits > 16) {
                put(length >> 16, length_bits - 16);
                put(length & 0xFFFF, 16);
            } else {
                put(length, length_bits);
            }
        }
        for (int w = 0; w < 9; ++w) put(4096, 13);
    }
    if (filled > 0) put16(side, static_cast<uint32_t>(bits));
    return side;
}

}  // namespace

TEST(HostileImageArchive, huge_declared_picture_is_refused_before_allocation) {
    struct Case {
        const char* name;
        std::vector<uint8_t> archive;
    };
    const Case cases[] = {
        // 512 x 820 tiles of 128 x 80 need about 8.7 MB of side stream; these hold almost none.
        {"frame_only", image_archive(65535, 65535, 128, 80, {})},
        {"one_tile_record", image_archive(65535, 65535, 128, 80, run_tiles(1, 10240))},
        {"thousand_tile_records", image_archive(65535, 65535, 128, 80, run_tiles(1000, 10240))},
        // One tile of 65535 x 65535 pixels: no plane length field can be as large as the tile.
        {"one_huge_tile", image_archive(65535, 65535, 65535, 65535, run_tiles(1, 0x7FFF))},
        // A grid of 4 x 4 tiles whose side stream ends after the first.
        {"side_stream_ends_early", image_archive(512, 320, 128, 80, run_tiles(1, 10240))},
    };
    TempDir dir;
    const std::string arc = dir.file("hostile.arc");
    const std::string pic = dir.file("out.ppm");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(arc, c.archive);
        const RunResult r = run_capped({"d", "i", arc, pic});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error loading image '" + arc + "'\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(file_exists(pic));
    }
}

TEST(HostileImageArchive, run_tiles_fixture_decodes_when_consistent) {
    // The fixture of the test above is a valid archive when the grid matches: 2 x 2 black tiles.
    TempDir dir;
    const std::string arc = dir.file("black.arc");
    const std::string pic = dir.file("black.ppm");
    write_file(arc, image_archive(256, 160, 128, 80, run_tiles(4, 10240)));
    const RunResult r = run_capped({"d", "i", arc, pic});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> expected = bytes_of("P6\n256 160\n255\n" + std::string(3 * 256 * 160, '\0'));
    EXPECT_EQ(read_file(pic), expected);
}

TEST(HostilePixmap, pictures_the_archive_cannot_describe) {
    TempDir dir;
    const std::string pic = dir.file("wide.ppm");
    const std::string arc = dir.file("wide.arc");
    // No rows, so nothing to check against the file size; the archive's 16-bit fields cannot hold
    // the width, and the compressor refuses before it sizes its buffers by it.
    for (const std::string& header : {std::string("P6\n2147483647 0\n255\n"), std::string("P6\n65536 0\n255\n")}) {
        SCOPED_TRACE(header);
        write_file(pic, header);
        const RunResult r = run_capped({"c", "i", arc, pic});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Image too large (error loading '" + pic + "')\n");
        EXPECT_FALSE(file_exists(arc));
    }
    // The largest extent the archive holds, with no rows: an 18-byte archive and back.
    write_file(pic, std::string("P6\n65535 0\n255\n"));
    ASSERT_EQ(run_capped({"c", "i", arc, pic}).status, 0);
    EXPECT_EQ(read_file(arc).size(), 18u);
    const std::string back = dir.file("back.ppm");
    ASSERT_EQ(run_capped({"d", "i", arc, back}).status, 0);
    EXPECT_EQ(read_file(back), bytes_of("P6\n65535 0\n255\n"));
}

TEST(HostileImageArchive, no_entropy_block_shorter_than_3_bytes_decodes) {
    // The archive reader counts at least 3 payload bytes for every coded plane when it checks the
    // side stream against the grid; that holds only while no shorter block decodes.
    uint8_t out[1024] = {};
    const uint8_t none[1] = {};
    EXPECT_TRUE(entropy_is_error(entropy_decompress(out, sizeof out, none, 0)));
    for (uint32_t v = 0; v < 65536; ++v) {
        const uint8_t block[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        ASSERT_TRUE(entropy_is_error(entropy_decompress(out, sizeof out, block, 1))) << "byte " << (v & 255);
        ASSERT_TRUE(entropy_is_error(entropy_decompress(out, sizeof out, block, 2))) << "bytes " << v;
    }
}

TEST(HostileImageArchive, records_must_cover_the_grid_before_pixels_are_reserved) {
    // 65535 x 65535 in 64 tiles of 65535 x 1024: the side stream is large enough for 64 of the
    // smallest records, but what it holds are not records of such tiles, so the 12.9 GB picture is
    // never reserved.
    struct Case {
        const char* name;
        std::vector<uint8_t> side;
    };
    std::vector<uint8_t> ones(1400, 0xFF);  // stored planes of length 2^26 - 1, past the payload
    const Case cases[] = {
        {"zero_bits", std::vector<uint8_t>(1400, 0)},  // coded planes of 0 bytes
        {"one_bits", ones},
        {"run_planes_shorter_than_their_tile", run_tiles(64, 65535 * 1024 - 1, 26)},
    };
    TempDir dir;
    const std::string arc = dir.file("tiles.arc");
    const std::string pic = dir.file("out.ppm");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(arc, image_archive(65535, 65535, 65535, 1024, c.side));
        const RunResult r = run_capped({"d", "i", arc, pic});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error loading image '" + arc + "'\n");
        EXPECT_FALSE(file_exists(pic));
    }
}
