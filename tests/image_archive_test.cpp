// The image archive: exact bytes of small archives, the side-stream grammar, damaged archives.
#include <gtest/gtest.h>

#include <vector>

#include "image/bit_stream16.hpp"
#include "image/image_archive.hpp"
#include "image/image_compress.hpp"
#include "image/image_decompress.hpp"
#include "test_images.hpp"
#include "test_support.hpp"

using namespace tilepress::detail;

namespace {

using test_support::TempDir;

// A failure is only recorded here, with its message: ASSERT macros can return only from void
// functions, so the caller goes on with whatever the archive then holds.
std::vector<uint8_t> compress(const Image& image) {
    std::vector<uint8_t> archive;
    const Status status = image_compress_memory(image, archive, "pic.ppm");
    EXPECT_TRUE(status.ok) << status.message;
    return archive;
}

// Reads two bytes, low one first: 0x2C, 0x01 gives 44 + 256 = 300. Nothing checks the range, so at
// + 1 must lie inside the vector.
uint32_t u16_at(const std::vector<uint8_t>& a, size_t at) { return a[at] | (a[at + 1] << 8); }
uint32_t u32_at(const std::vector<uint8_t>& a, size_t at) { return u16_at(a, at) | (u16_at(a, at + 2) << 16); }

// Builds an archive from its parts: header fields, side-stream fields, payload.
struct ArchiveBuilder {
    uint32_t width = 1, height = 1, tile_width = 128, tile_height = 80;
    uint16_t side_words[256] = {};
    BitWriter16 side;
    std::vector<uint8_t> payload;

    ArchiveBuilder() { side.attach(side_words); }
    // Appends a stored plane's record: bits 1 and 1, then the length, 17 bits with a 15-bit
    // length. Bits fill a word from the lowest up, so stored(1) on an empty stream gives the first
    // word 1 + 2 + 4 = 7. The plane's own bytes are added separately with bytes().
    ArchiveBuilder& stored(uint32_t length, uint32_t bits = 15) {
        side.put_bits16(1, 1);
        side.put_bits16(1, 1);
        side.put_bits(length, bits);
        return *this;
    }
    // Appends bits 1 and 0, the value and the length, 25 bits with a 15-bit length. The plane is
    // the value repeated, so it takes no payload.
    ArchiveBuilder& run(uint32_t value, uint32_t length, uint32_t bits = 15) {
        side.put_bits16(1, 1);
        side.put_bits16(0, 1);
        side.put_bits16(value, 8);
        side.put_bits(length, bits);
        return *this;
    }
    // A single 0 bit marks an entropy-coded plane. The length is that of the block in the payload,
    // not of the plane it decodes to.
    ArchiveBuilder& coded(uint32_t length, uint32_t bits = 15) {
        side.put_bits16(0, 1);
        side.put_bits(length, bits);
        return *this;
    }
    // Ends a tile, after its three plane records. Nine fields take 9 x 13 = 117 bits, and the
    // default 4096 stands for a weight of zero. A smaller count leaves the tile's weights cut
    // short.
    ArchiveBuilder& weights(int count = 9, uint32_t field = 4096) {
        for (int i = 0; i < count; ++i) side.put_bits16(field, 13);
        return *this;
    }
    ArchiveBuilder& bytes(const std::vector<uint8_t>& more) {
        payload.insert(payload.end(), more.begin(), more.end());
        return *this;
    }
    // Lays out five 16-bit header fields, the side stream's size S, the side stream, the payload's
    // size P and the payload, 18 + S + P bytes in all. The flush comes first so that the size and
    // the copied words include the last, partly filled word.
    std::vector<uint8_t> build() {
        side.flush();
        std::vector<uint8_t> a;
        for (uint32_t v : {0u, width, height, tile_width, tile_height}) {
            a.push_back(static_cast<uint8_t>(v));
            a.push_back(static_cast<uint8_t>(v >> 8));
        }
        const uint32_t s = side.byte_size();
        for (int i = 0; i < 4; ++i) a.push_back(static_cast<uint8_t>(s >> (8 * i)));
        // The words are copied as the host stores them, which gives the archive's low-byte-first
        // order on a little-endian machine.
        const uint8_t* sb = reinterpret_cast<const uint8_t*>(side_words);
        a.insert(a.end(), sb, sb + s);
        const uint32_t p = static_cast<uint32_t>(payload.size());
        for (int i = 0; i < 4; ++i) a.push_back(static_cast<uint8_t>(p >> (8 * i)));
        a.insert(a.end(), payload.begin(), payload.end());
        return a;
    }
};

Status decompress(const std::vector<uint8_t>& archive, Image& out) {
    const std::vector<uint8_t> exact(archive);  // exact size, so ASan sees the end
    return image_decompress_memory(exact.data(), exact.size(), out, "pic.arc");
}

// One tile with three stored planes of one byte each. The records take 3 x 17 = 51 bits and the
// weights 117, together 168 bits or 21 bytes, rounded up to whole 16-bit words as S = 22. The
// payload doubles each component, 10 to 0x14, because a residual r of zero or more is stored as
// 2r.
TEST(ImageArchive, one_pixel_image_gives_the_43_byte_archive) {
    Image image = test_images::flat_image(1, 1, 10, 20, 30);
    const std::vector<uint8_t> expected = {
        0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x50, 0x00, 0x16, 0x00, 0x00, 0x00,  // header, S = 22
        0x07, 0x00, 0x0E, 0x00, 0x1C, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x02, 0x40, 0x00, 0x08, 0x00,
        0x01, 0x20, 0x00, 0x04, 0x80, 0x00,                                                  // side stream
        0x03, 0x00, 0x00, 0x00, 0x14, 0x28, 0x3C};                                           // P = 3, payload
    EXPECT_EQ(compress(image), expected);

    Image out;
    ASSERT_TRUE(decompress(expected, out).ok);
    ASSERT_EQ(out.width, 1);
    ASSERT_EQ(out.height, 1);
    EXPECT_EQ(test_images::pixel_bytes(out), (std::vector<uint8_t>{10, 20, 30}));
}

TEST(ImageArchive, all_black_picture_is_run_planes_and_no_payload) {
    const Image image = test_images::flat_image(256, 160, 0, 0, 0);
    // Four 128 x 80 tiles, each three run planes of value 0 and length 10240, nine zero weights.
    ArchiveBuilder expected;
    expected.width = 256;
    expected.height = 160;
    for (int tile = 0; tile < 4; ++tile) expected.run(0, 10240).run(0, 10240).run(0, 10240).weights();
    const std::vector<uint8_t> archive = compress(image);
    // Each tile takes 3 x 25 bits of run records and 117 bits of weights, 192 bits or 24 bytes, so
    // four tiles make 96.
    EXPECT_EQ(u32_at(archive, 10), 96u);
    EXPECT_EQ(archive, expected.build());

    Image out;
    ASSERT_TRUE(decompress(archive, out).ok);
    EXPECT_EQ(test_images::pixel_bytes(out), test_images::pixel_bytes(image));
}

TEST(ImageArchive, header_carries_image_and_tile_size) {
    const std::vector<uint8_t> archive = compress(test_images::smooth_image(300, 200, 3));
    EXPECT_EQ(std::vector<uint8_t>(archive.begin(), archive.begin() + 10),
              (std::vector<uint8_t>{0x00, 0x00, 0x2C, 0x01, 0xC8, 0x00, 0x96, 0x00, 0x64, 0x00}));
    const uint32_t s = u32_at(archive, 10);
    EXPECT_EQ(s % 2, 0u);
    // The 18 counts the 14 bytes ahead of the side stream and the 4 bytes of P behind it.
    EXPECT_EQ(archive.size(), 18 + s + u32_at(archive, 14 + s));
}

TEST(ImageArchive, height_0_gives_the_18_byte_archive) {
    const std::vector<uint8_t> archive = compress(test_images::blank_image(5, 0));
    // No rows means no tiles, so S and P are 0 and only the 10 header bytes and the two 4-byte
    // sizes remain. The tile fields still carry 128 x 80.
    EXPECT_EQ(archive, (std::vector<uint8_t>{0, 0, 5, 0, 0, 0, 0x80, 0, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Image out;
    ASSERT_TRUE(decompress(archive, out).ok);
    EXPECT_EQ(out.width, 5);
    EXPECT_EQ(out.height, 0);
}

// Walks the side stream of an archive with its own reader of the grammar: every plane record and
// weight field of every tile, checking each plane's length against the tile and the payload.
void check_grammar(const std::vector<uint8_t>& archive, uint32_t expected_length_bits) {
    const uint32_t width = u16_at(archive, 2), height = u16_at(archive, 4);
    const uint32_t tw = u16_at(archive, 6), th = u16_at(archive, 8);
    const uint32_t s = u32_at(archive, 10);
    const uint32_t p = u32_at(archive, 14 + s);
    // The width of the length fields follows from the full tile, not from the clipped ones at the
    // edges, so it holds for the whole archive: 150 x 100 = 15000 pixels give 15 bits, 251 x 100 =
    // 25100 give 26.
    const uint32_t bits = tw * th > 25000 ? 26 : 15;
    EXPECT_EQ(bits, expected_length_bits);
    std::vector<uint16_t> words(s / 2);
    std::memcpy(words.data(), archive.data() + 14, s);
    BitReader16 side;
    side.attach(words.data(), s / 2);
    uint64_t payload = 0;
    for (uint32_t y = 0; y < height; y += th) {
        for (uint32_t x = 0; x < width; x += tw) {
            // A tile at the right or bottom edge covers just what is left of the picture. The
            // plane lengths are measured against this clipped n.
            const uint32_t n = std::min(tw, width - x) * std::min(th, height - y);
            for (int c = 0; c < 3; ++c) {
                if (side.get_bits16(1) == 0) {
                    const uint32_t block = side.get_bits(bits);
                    EXPECT_GE(block, 2u);
                    // A plane has at most two bytes per pixel, so a block of 2n bytes would be no
                    // smaller than the longest plane it could replace.
                    EXPECT_LT(block, 2 * n);
                    payload += block;
                } else {
                    const bool stored = side.get_bits16(1) == 1;
                    if (!stored) side.get_bits16(8);
                    const uint32_t length = side.get_bits(bits);
                    EXPECT_GE(length, n);
                    EXPECT_LE(length, 2 * n);
                    // A run's length is that of the plane it expands to, so it must not count
                    // towards the payload.
                    if (stored) payload += length;
                }
            }
            for (int k = 0; k < 9; ++k) {
                const uint32_t field = side.get_bits16(13);
                // A 13-bit field could also hold 0, but the writer must not produce it. The limits
                // 1 and 8191 lie equally far from 4096, the field for a weight of zero.
                EXPECT_GE(field, 1u);
                EXPECT_LE(field, 8191u);
            }
        }
    }
    EXPECT_FALSE(side.overrun);
    // Together with the overrun check this asks that the reader took each word of the side stream
    // and none beyond it, so missing records and surplus words both show.
    EXPECT_EQ(side.cursor - side.first_word, static_cast<ptrdiff_t>(s / 2)) << "no words after the last tile";
    EXPECT_EQ(payload, p) << "the planes take the whole payload";
}

TEST(ImageArchive, side_stream_follows_the_record_grammar) {
    struct Case {
        const char* name;
        Image image;
        uint32_t length_bits;
    };
    Case cases[] = {
        {"smooth", test_images::smooth_image(300, 200, 5), 15},
        {"26-bit lengths", test_images::smooth_image(251, 100, 5), 26},
        {"stored planes full of escapes", test_images::noise_image(251, 100), 26},
        {"screenshot", test_images::screenshot_image(260, 170), 15},
        {"last tile column one pixel wide", test_images::smooth_image(16385, 3, 9), 15},
        {"last tile row one pixel high", test_images::smooth_image(3, 6401, 9), 15},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        check_grammar(compress(e.image), e.length_bits);
    }
}

TEST(ImageArchive, reader_accepts_any_reserved_value_and_ignores_trailing_bytes) {
    const Image image = test_images::smooth_image(40, 30, 20);
    std::vector<uint8_t> archive = compress(image);
    archive[0] = 0xAB;
    archive[1] = 0xCD;
    archive.insert(archive.end(), {1, 2, 3, 4, 5});
    Image out;
    ASSERT_TRUE(decompress(archive, out).ok);
    EXPECT_EQ(test_images::pixel_bytes(out), test_images::pixel_bytes(image));
}

TEST(ImageArchive, decoder_reads_stored_planes_back_to_back) {
    // A 4 x 4 tile: red a run plane, green and blue stored planes, blue's bytes right after green's.
    ArchiveBuilder b;
    b.width = 4;
    b.height = 4;
    // Each byte of green is twice its residual, 0 to 15. Its second row starts raw with 4 and adds
    // 5, 6 and 7, giving 4, 9, 15, 22. Blue's 2, 0, 2, 0 gives 1, 1, 2, 2 in each row.
    std::vector<uint8_t> red(16, 0), green, blue;
    for (uint8_t i = 0; i < 16; ++i) green.push_back(static_cast<uint8_t>(2 * i));
    for (uint8_t i = 0; i < 16; ++i) blue.push_back(i % 2 == 0 ? 2 : 0);
    // The records hold lengths but no offsets, so the bytes must be added in the order of the
    // planes. Red is a run and takes none: green starts at payload byte 0 and blue at byte 16.
    b.run(0, 16).stored(16).stored(16).weights().bytes(green).bytes(blue);
    Image out;
    const Status status = decompress(b.build(), out);
    ASSERT_TRUE(status.ok) << status.message;
    // Red: all residuals 0 from a raw 0 at the corner; green: raw 0, then +1 per pixel along each
    // row, rows starting raw (delta coding at the top-left); blue: +1 every second pixel.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const uint8_t* p = out.pixels.data + 3 * (4 * y + x);
            EXPECT_EQ(p[0], 0);
            int32_t g = 0;
            for (int i = 0; i <= x; ++i) g += green[4 * y + i] / 2;
            EXPECT_EQ(p[1], g) << x << ", " << y;
            EXPECT_EQ(p[2], (x + 2) / 2) << x << ", " << y;
        }
}

TEST(ImageArchive, decoder_finds_a_coded_block_right_after_a_stored_plane) {
    // A 3 x 3 tile: red stored (9 bytes), green coded with an entropy block that decodes to
    // 06 00 06 06 05 00 06 06 06, blue a run. Green residuals are 3, 0, 3 / 3, -3, 0 / 3, 3, 3,
    // column 0 raw on every row of a tile at the top-left corner.
    ArchiveBuilder b;
    b.width = 3;
    b.height = 3;
    b.stored(9).coded(7).run(2, 9).weights();
    // Red's bytes stand for residuals 0, 1, 1 / 2, 1, 1 / 3, 0, -1: an even byte is twice the
    // residual, an odd one is negative, 1 for -1 and 5 for -3. Green's block starts at offset 9,
    // and its 7 bytes end the payload at 16.
    b.bytes({0, 2, 2, 4, 2, 2, 6, 0, 1}).bytes({0xB0, 0x62, 0xE0, 0x03, 0xE8, 0x01, 0x26});
    Image out;
    const Status status = decompress(b.build(), out);
    ASSERT_TRUE(status.ok) << status.message;
    const uint8_t red[9] = {0, 1, 2, 2, 3, 4, 3, 3, 2};
    const uint8_t green[9] = {3, 3, 6, 3, 0, 0, 3, 6, 9};
    const uint8_t blue[9] = {1, 2, 3, 1, 2, 3, 1, 2, 3};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(out.pixels.data[3 * i], red[i]) << i;
        EXPECT_EQ(out.pixels.data[3 * i + 1], green[i]) << i;
        EXPECT_EQ(out.pixels.data[3 * i + 2], blue[i]) << i;
    }
}

// The built archives keep their other parts in step with the damage, so that the named rule is the
// one broken. The stored length 33, for example, comes with 33 payload bytes, which leaves only
// the limit 2n = 32 to refuse it.
TEST(ImageArchive, damaged_archives_are_refused) {
    const std::vector<uint8_t> good = compress(test_images::smooth_image(40, 30, 60));
    // The worked example of an entropy block: decodes to 9 bytes, fewer than a 4 x 4 tile needs.
    const std::vector<uint8_t> nine_byte_block = {0xB0, 0x62, 0xE0, 0x03, 0xE8, 0x01, 0x26};
    auto tile4 = [] {
        ArchiveBuilder b;
        b.width = 4;
        b.height = 4;
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> archive;
    };
    // Numbers behind some cases: 17 bytes is one short of the smallest archive. An 8192 x 8192
    // tile has 2^26 pixels, one more than a 26-bit length can hold. Three runs and seven weights
    // make 75 + 91 = 166 bits, padded to 22 bytes where the tile needs 24. In the 17-byte plane,
    // 14 zeros and two markers fill the 16 pixel places and leave one byte for two escapes.
    std::vector<Case> cases = {
        {"empty file", {}},
        {"17 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 17)},
        {"cut inside the side stream", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
        {"cut inside the payload", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"zero tile width", [] { auto b = ArchiveBuilder(); b.tile_width = 0; return b.stored(1).stored(1).stored(1).weights().bytes({0, 0, 0}).build(); }()},
        {"side stream too short for the grid", [] { auto b = ArchiveBuilder(); b.width = 300; return b.stored(1).stored(1).stored(1).weights().bytes({0, 0, 0}).build(); }()},
        {"65535 x 65535 in 20 bytes", {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0x50, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"tile too large for its length fields", [] { auto b = ArchiveBuilder(); b.width = b.height = b.tile_width = b.tile_height = 8192; return b.run(0, 0, 26).run(0, 0, 26).run(0, 0, 26).weights().build(); }()},
        {"stored length past the payload", tile4().stored(16).run(0, 16).run(0, 16).weights().bytes(std::vector<uint8_t>(15, 0)).build()},
        {"block length past the payload", tile4().coded(8).run(0, 16).run(0, 16).weights().bytes(nine_byte_block).build()},
        {"stored length above 2n", tile4().stored(33).run(0, 16).run(0, 16).weights().bytes(std::vector<uint8_t>(33, 0)).build()},
        {"run length above 2n", tile4().run(0, 16).run(0, 33).run(0, 16).weights().build()},
        {"run plane shorter than n", tile4().run(0, 15).run(0, 16).run(0, 16).weights().build()},
        {"stored plane shorter than n", tile4().run(0, 16).run(0, 16).stored(15).weights().bytes(std::vector<uint8_t>(15, 0)).build()},
        {"decoded plane shorter than n", tile4().coded(7).run(0, 16).run(0, 16).weights().bytes(nine_byte_block).build()},
        {"entropy decoder error", tile4().coded(4).run(0, 16).run(0, 16).weights().bytes({0xB0, 0x62, 0xE0, 0x03}).build()},
        {"markers in a plane of exactly n bytes", tile4().run(251, 16).run(0, 16).run(0, 16).weights().build()},
        {"marker without its escape byte", tile4().run(0, 16).stored(17).run(0, 16).weights().bytes(std::vector<uint8_t>(14, 0)).bytes({252, 252, 7}).build()},
        {"side stream ends before the last weights", tile4().run(0, 16).run(0, 16).run(0, 16).weights(7).build()},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        Image out;
        const Status status = decompress(e.archive, out);
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.message, "Error loading image 'pic.arc'\n");
        // Holds as well for damage met while planes are decoded, after the header has passed: a
        // failed call hands back no half-built picture.
        EXPECT_EQ(out.pixels.data, nullptr);
    }
}

TEST(ImageArchive, every_single_byte_change_or_cut_decodes_or_is_refused) {
    // Two tiles with coded, run and stored planes; any damage must end in an image or the message,
    // never in a read or write out of bounds (the sanitizer builds check that).
    Image image = test_images::smooth_image(256, 6, 90);
    for (int x = 0; x < 128; ++x) image.pixels.data[3 * x] = 7;
    const std::vector<uint8_t> good = compress(image);
    size_t refused = 0;
    for (size_t i = 0; i < good.size(); ++i) {
        // Inverts the byte, clears it, or flips its lowest bit. Clearing a byte that is already 0
        // changes nothing, so some of these archives are intact.
        for (const int change : {0, 1, 2}) {
            std::vector<uint8_t> damaged(good);
            damaged[i] = change == 0 ? static_cast<uint8_t>(~good[i]) : change == 1 ? 0 : good[i] ^ 1;
            Image out;
            const Status status = decompress(damaged, out);
            // A changed archive may also decode: the two reserved bytes are ignored, and an
            // altered residual can simply give another picture. So the test asks for some
            // refusals, not for one per change.
            if (!status.ok) {
                ASSERT_EQ(status.message, "Error loading image 'pic.arc'\n");
                ++refused;
            }
        }
    }
    EXPECT_GT(refused, 0u);
    // Cuts are judged more strictly than changes. S and P fix the archive's size, so a shorter
    // prefix lacks either a size field or bytes that one announces.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        Image out;
        EXPECT_FALSE(decompress(std::vector<uint8_t>(good.begin(), good.begin() + cut), out).ok) << cut;
    }
}

TEST(ImageArchive, file_writer_reports_failed_writes) {
    const Image image = test_images::smooth_image(64, 64, 10);
    PictureSource source;
    source.rows = test_images::rows_of(image);
    source.width = 64;
    source.height = 64;
    source.slack_after_last_row = true;
    EncodedImage encoded;
    ASSERT_TRUE(encode_picture(source, tilepress::Options{}, encoded, "pic").ok);
    const ArchiveParts state = encoded_archive_parts(encoded);
    // /dev/full can be opened but fails on writing. With buffered output a small archive may meet
    // that failure only when the buffer is flushed or the file closed, so those results count too.
    EXPECT_EQ(write_image_archive(state, "/dev/full").message, "Unable to write file '/dev/full'\n");
    TempDir dir;
    const std::string missing = dir.file("no/such/folder.arc");
    EXPECT_EQ(write_image_archive(state, missing).message, "Unable to open file '" + missing + "'\n");

    const std::string path = dir.file("pic.arc");
    ASSERT_TRUE(write_image_archive(state, path).ok);
    std::vector<uint8_t> in_memory;
    image_archive_bytes(state, in_memory);
    EXPECT_EQ(test_support::read_file(path), in_memory);
}

TEST(ImageArchive, file_reader_messages) {
    TempDir dir;
    const std::string out = dir.file("out.ppm");
    const std::string missing = dir.file("missing.arc");
    EXPECT_EQ(image_decompress(missing, out).message, "Unable to open file '" + missing + "'\n");
    const std::string short_file = dir.file("short.arc");
    test_support::write_file(short_file, std::vector<uint8_t>(17, 0));
    EXPECT_EQ(image_decompress(short_file, out).message, "Error loading image '" + short_file + "'\n");
    EXPECT_FALSE(test_support::file_exists(out)) << "no pixmap from an archive that cannot be read";
}

}  // namespace

TEST(ImageArchive, info_counts_tiles_planes_and_delta_channels) {
    // One colour: every tile's fit is singular, so every channel is delta-coded and every plane a
    // run of zeros but the first rows' residuals; a smooth picture is predicted everywhere.
    struct Case {
        const char* name;
        Image image;
        bool all_delta;
    };
    // Both pictures have the same size and grid, so the delta counts differ through content alone:
    // 3 channels x 4 tiles = 12 for the flat one, 0 for the smooth one.
    Case cases[] = {{"flat", test_images::flat_image(300, 200, 9, 80, 200), true},
                    {"smooth", test_images::smooth_image(300, 200, 3), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> archive = compress(c.image);
        ImageInfo info;
        ASSERT_TRUE(image_archive_info(archive.data(), archive.size(), info, "pic").ok);
        EXPECT_EQ(info.tiles, 4u);  // 150 x 100 tiles
        EXPECT_EQ(info.coded_planes + info.run_planes + info.stored_planes, 3 * info.tiles);
        EXPECT_EQ(info.side_stream_bytes + info.payload_bytes + IMAGE_ARCHIVE_FRAME_BYTES, archive.size());
        EXPECT_EQ(info.delta_channels, c.all_delta ? 3 * info.tiles : 0u);
    }
}
