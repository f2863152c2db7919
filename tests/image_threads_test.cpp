// Image mode on several threads: the archives are those of one thread for every thread count and
// shape of grid, every archive restores with every thread count, damaged archives are refused
// alike, and pictures are read and rebuilt in place in caller buffers of exact size.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "test_images.hpp"
#include "test_support.hpp"
#include "tilepress/tilepress.h"

using namespace test_images;
using namespace test_support;

namespace {

// Ranges from one thread to far more threads than some pictures have tiles: the one-pixel picture
// has a single tile for 64 of them.
const unsigned kThreadCounts[] = {1, 2, 3, 8, 64};

// Leaves the other options at their defaults. A count of 0 asks for every core.
tilepress::Options with_threads(unsigned threads) {
    tilepress::Options options;
    options.threads = threads;
    return options;
}

// Components of 0 or 255 at random: nearly every residual escapes, so the planes of tiles of
// 16384 to 25000 pixels are longer than 15-bit lengths allow.
Image loud_noise(int32_t width, int32_t height) {
    Image image = noise_image(width, height, 77);
    // The low bit of the noise picks 0 or 255. The casts come before the products, so the count is
    // worked out in size_t and not in 32 bits.
    for (size_t i = 0; i < 3 * static_cast<size_t>(width) * static_cast<size_t>(height); ++i)
        image.pixels.data[i] = image.pixels.data[i] & 1 ? 255 : 0;
    return image;
}

struct ShapeCase {
    const char* name;
    int32_t width, height;
    // A plain function pointer: the captureless lambdas, which fix each generator's further
    // arguments, convert to it, and loud_noise fits as it is.
    Image (*make)(int32_t, int32_t);
    uint32_t tile_width;  // the full tile the archive must record (the fallback's is 128)
};

// The table pins the tile width too, so a change in how tiles are chosen shows up by itself. The
// loud 250 x 100 picture must record 128 and not 250: its planes outgrow 15-bit lengths, and the
// encoder starts again with 128 x 80 tiles.
const ShapeCase kShapes[] = {
    {"one_pixel", 1, 1, [](int32_t w, int32_t h) { return smooth_image(w, h, 4); }, 128},
    {"one_column", 1, 700, [](int32_t w, int32_t h) { return smooth_image(w, h, 9); }, 128},
    {"one_row", 900, 1, [](int32_t w, int32_t h) { return screenshot_image(w, h); }, 129},
    {"one_tile", 120, 70, [](int32_t w, int32_t h) { return smooth_image(w, h, 12); }, 128},
    {"tiles_not_dividing", 1001, 403, [](int32_t w, int32_t h) { return smooth_image(w, h, 6); }, 143},
    {"screenshot_grid", 777, 333, [](int32_t w, int32_t h) { return screenshot_image(w, h); }, 130},
    {"noise_grid", 300, 250, [](int32_t w, int32_t h) { return noise_image(w, h); }, 150},
    {"flat", 400, 300, [](int32_t w, int32_t h) { return flat_image(w, h, 7, 7, 200); }, 200},
    {"fallback_to_128x80", 250, 100, loud_noise, 128},
    {"no_rows", 17, 0, [](int32_t w, int32_t h) { return smooth_image(w, h, 0); }, 128},
};

uint32_t tile_width_field(const std::vector<uint8_t>& archive) { return archive[6] | (archive[7] << 8); }

TEST(ImageThreads, archives_are_the_same_for_every_thread_count_and_restore_with_every_count) {
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> rgb = pixel_bytes(c.make(c.width, c.height));
        std::vector<uint8_t> one;
        // One thread's archive is the reference for all that follows. Its tile width is checked
        // against the table first, since equal archives could still all have the wrong grid.
        ASSERT_TRUE(tilepress::compress_image(rgb.data(), c.width, c.height, one, "p", with_threads(1)).ok);
        if (c.height > 0) {
            EXPECT_EQ(tile_width_field(one), c.tile_width);
        }
        for (const unsigned threads : kThreadCounts) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            std::vector<uint8_t> archive;
            const tilepress::Status s = tilepress::compress_image(rgb.data(), c.width, c.height, archive, "p", with_threads(threads));
            ASSERT_TRUE(s.ok) << s.message;
            EXPECT_EQ(archive, one);
        }
        // Each count's archive was compared with this one above, so restoring it alone covers the
        // pairs of writing and reading counts.
        for (const unsigned threads : kThreadCounts) {
            SCOPED_TRACE(testing::Message() << "restored with " << threads << " threads");
            tilepress::Picture picture;
            const tilepress::Status s = tilepress::decompress_image(one.data(), one.size(), picture, "p", with_threads(threads));
            ASSERT_TRUE(s.ok) << s.message;
            EXPECT_EQ(picture.width, c.width);
            EXPECT_EQ(picture.height, c.height);
            // A plain comparison instead of EXPECT_EQ keeps a failure from printing the vectors,
            // which reach 3 x 1001 x 403 bytes here.
            EXPECT_TRUE(picture.rgb == rgb);
        }
    }
}

TEST(ImageThreads, every_core_is_one_of_the_thread_counts) {
    const std::vector<uint8_t> rgb = pixel_bytes(screenshot_image(640, 400));
    std::vector<uint8_t> one, all;
    ASSERT_TRUE(tilepress::compress_image(rgb.data(), 640, 400, one, "p", with_threads(1)).ok);
    // The number of threads now depends on the machine that runs the test, and the bytes must not.
    ASSERT_TRUE(tilepress::compress_image(rgb.data(), 640, 400, all, "p", with_threads(0)).ok);
    EXPECT_EQ(all, one);
    tilepress::Picture picture;
    ASSERT_TRUE(tilepress::decompress_image(all.data(), all.size(), picture, "p", with_threads(0)).ok);
    EXPECT_TRUE(picture.rgb == rgb);
}

TEST(ImageThreads, damaged_archives_are_refused_alike_by_every_thread_count) {
    const std::vector<uint8_t> rgb = pixel_bytes(smooth_image(700, 500, 10));
    std::vector<uint8_t> good;
    ASSERT_TRUE(tilepress::compress_image(rgb.data(), 700, 500, good, "p").ok);
    // This is S, low byte first. The top byte is cast before its shift, because a byte of 128 or
    // more shifted by 24 does not fit in an int.
    const uint32_t side = good[10] | (good[11] << 8) | (good[12] << 16) | (static_cast<uint32_t>(good[13]) << 24);
    const size_t payload = 18 + side;
    // Makes sure that the payload positions chosen below, such as 40 bytes before the end, really
    // fall inside the payload.
    ASSERT_GT(good.size(), payload + 1000);
    struct Damage {
        const char* name;
        size_t at;       // byte changed (or the size cut to, for `cut`)
        bool cut;
    };
    // Blocks in the middle and at the end of the payload, a length in the side stream, the last
    // payload byte missing.
    const Damage damages[] = {{"early_block", payload + 10, false},
                              {"middle_block", payload + (good.size() - payload) / 2, false},
                              {"late_block", good.size() - 40, false},
                              {"side_stream", 14 + side / 2, false},
                              {"cut_payload", good.size() - 1, true}};
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        std::vector<uint8_t> bad = good;
        if (d.cut) {
            bad.resize(d.at);
        } else {
            bad[d.at] ^= 0x5A;
        }
        tilepress::Picture reference;
        // Whether the damage is noticed is not fixed in advance, as a changed byte may still
        // decode to some other picture. One thread's outcome is the rule, and the other counts
        // must match it in status, message and pixels.
        const tilepress::Status one = tilepress::decompress_image(bad.data(), bad.size(), reference, "bad", with_threads(1));
        for (const unsigned threads : kThreadCounts) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            tilepress::Picture picture;
            const tilepress::Status s = tilepress::decompress_image(bad.data(), bad.size(), picture, "bad", with_threads(threads));
            EXPECT_EQ(s.ok, one.ok);
            EXPECT_EQ(s.message, one.message);
            if (s.ok) {
                EXPECT_TRUE(picture.rgb == reference.rgb) << "a change the decoder accepts gives the same pixels";
            } else {
                EXPECT_EQ(s.message, "Error loading image 'bad'\n");
                // Some tiles may be finished before another meets the damage; none of that work
                // may reach the caller.
                EXPECT_TRUE(picture.rgb.empty());
            }
        }
    }
}

// Row y of a picture at y x stride in a buffer of exactly (height - 1) x stride + 3 x width bytes,
// the bytes between rows set to `gap`.
std::vector<uint8_t> strided(const std::vector<uint8_t>& rgb, int32_t width, int32_t height, size_t stride, uint8_t gap) {
    const size_t row = 3 * static_cast<size_t>(width);
    // The last row has no gap behind it, so an access past its end leaves the buffer. For 300 x
    // 200 pixels with a stride of 901 the size is 199 x 901 + 900 = 180199 bytes. Without the case
    // for 0 rows, height - 1 would turn into a huge unsigned factor.
    std::vector<uint8_t> buffer(height == 0 ? 0 : (height - 1) * stride + row, gap);
    for (int32_t y = 0; y < height; ++y) std::memcpy(buffer.data() + y * stride, rgb.data() + y * row, row);
    return buffer;
}

TEST(ImageStride, pictures_are_read_and_rebuilt_in_place_in_exact_size_buffers) {
    struct Case {
        const char* name;
        int32_t width, height;
        size_t extra;  // stride - 3 x width
        Image (*make)(int32_t, int32_t);
    };
    // Strides of whole rows and of odd byte counts; one pixel wide rows, where the vector loops'
    // reads past a row would leave the buffer from many rows before its end; several rows of
    // tiles; the 128 x 80 fallback, whose last row of tiles is 20 pixels high.
    const Case cases[] = {
        {"packed", 300, 200, 0, [](int32_t w, int32_t h) { return smooth_image(w, h, 8); }},
        {"one_byte_gap", 300, 200, 1, [](int32_t w, int32_t h) { return noise_image(w, h); }},
        {"odd_gap_screenshot", 259, 163, 7, [](int32_t w, int32_t h) { return screenshot_image(w, h); }},
        {"wide_gap", 64, 90, 301, [](int32_t w, int32_t h) { return smooth_image(w, h, 20); }},
        {"one_pixel_wide", 1, 50, 0, [](int32_t w, int32_t h) { return smooth_image(w, h, 30); }},
        {"one_pixel_wide_gap", 1, 50, 2, [](int32_t w, int32_t h) { return noise_image(w, h); }},
        {"two_pixels", 2, 1, 0, [](int32_t w, int32_t h) { return noise_image(w, h); }},
        {"one_row", 517, 1, 3, [](int32_t w, int32_t h) { return noise_image(w, h); }},
        {"three_tile_rows", 333, 243, 5, [](int32_t w, int32_t h) { return noise_image(w, h); }},
        {"fallback", 250, 100, 9, loud_noise},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> rgb = pixel_bytes(c.make(c.width, c.height));
        const size_t stride = 3 * static_cast<size_t>(c.width) + c.extra;
        // The gaps hold 0xEE, and the archive must still equal that of the packed pixels, so a gap
        // byte taken for a pixel would show.
        const std::vector<uint8_t> input = strided(rgb, c.width, c.height, stride, 0xEE);
        std::vector<uint8_t> packed;
        ASSERT_TRUE(tilepress::compress_image(rgb.data(), c.width, c.height, packed, "p").ok);
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            std::vector<uint8_t> archive;
            tilepress::Status s =
                tilepress::compress_image_strided(input.data(), c.width, c.height, stride, archive, "p", with_threads(threads));
            ASSERT_TRUE(s.ok) << s.message;
            EXPECT_EQ(archive, packed);

            // Filled with a value other than the input's gaps, so a gap that is written to shows
            // up. The capacity passed is exact, without a spare byte.
            std::vector<uint8_t> output(input.size(), 0xC3);
            s = tilepress::decompress_image_strided(archive.data(), archive.size(), output.data(), stride, output.size(), "p",
                                                    with_threads(threads));
            ASSERT_TRUE(s.ok) << s.message;
            EXPECT_TRUE(output == strided(rgb, c.width, c.height, stride, 0xC3)) << "the rows, and nothing between them";
        }
    }
}

TEST(ImageStride, buffers_and_strides_too_small_are_refused) {
    const std::vector<uint8_t> rgb = pixel_bytes(smooth_image(20, 10, 5));
    std::vector<uint8_t> archive;
    // A row of 20 pixels takes 60 bytes, so at a stride of 59 the rows would overlap.
    EXPECT_EQ(tilepress::compress_image_strided(rgb.data(), 20, 10, 59, archive, "p", {}).message,
              "Invalid argument (stride)\n");
    ASSERT_TRUE(tilepress::compress_image(rgb.data(), 20, 10, archive, "p").ok);
    struct Case {
        size_t stride, capacity;
        bool ok;
    };
    // The capacity needed is (height - 1) x stride + 3 x width: 600 bytes at stride 60, and 9 x 64
    // + 60 = 636 at stride 64. Each limit is tried exactly and one byte below. A stride of 59 is
    // refused even with 600 bytes, under the same message.
    const Case cases[] = {{60, 600, true}, {60, 599, false}, {59, 600, false}, {64, 9 * 64 + 60, true}, {64, 9 * 64 + 59, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stride " << c.stride << ", capacity " << c.capacity);
        std::vector<uint8_t> out(c.capacity);
        const tilepress::Status s =
            tilepress::decompress_image_strided(archive.data(), archive.size(), out.data(), c.stride, out.size(), "p", {});
        EXPECT_EQ(s.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(s.message, "Invalid argument (buffer too small)\n");
        }
    }
}

TEST(ImageThreads, file_functions_give_the_same_files_for_every_thread_count) {
    TempDir dir;
    const Image image = screenshot_image(530, 290);
    const std::vector<uint8_t> rgb = pixel_bytes(image);
    std::vector<uint8_t> pixmap = bytes_of("P6\n530 290\n255\n");
    pixmap.insert(pixmap.end(), rgb.begin(), rgb.end());
    const std::string in = dir.file("in.ppm");
    write_file(in, pixmap);
    ASSERT_TRUE(tilepress::compress_image_file(dir.file("one.arc"), in, with_threads(1)).ok);
    const std::vector<uint8_t> one = read_file(dir.file("one.arc"));
    for (const unsigned threads : {2u, 8u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const std::string arc = dir.file("many.arc"), back = dir.file("back.ppm");
        ASSERT_TRUE(tilepress::compress_image_file(arc, in, with_threads(threads)).ok);
        EXPECT_EQ(read_file(arc), one);
        ASSERT_TRUE(tilepress::decompress_image_file(arc, back, with_threads(threads)).ok);
        EXPECT_EQ(read_file(back), pixmap);

        // A damaged plane is found before the pixmap is opened: an existing file stays as it was.
        // The damage: the last payload byte whose change the decoder refuses.
        std::vector<uint8_t> bad = one;
        tilepress::Picture ignored;
        // The loop walks back from the end, undoing its last change before making the next, so bad
        // differs from one in exactly one byte. It stops at the first change that is refused. The
        // bound of 100 keeps it clear of the header, and the assertion after the loop fails if the
        // walk got that far.
        size_t at = bad.size();
        do {
            if (at < bad.size()) bad[at] ^= 0x5A;
            bad[--at] ^= 0x5A;
        } while (at > 100 && tilepress::decompress_image(bad.data(), bad.size(), ignored, "p").ok);
        ASSERT_GT(at, 100u);
        write_file(arc, bad);
        // Opening a file for writing usually empties it, so this content survives only if the
        // damage is found before the output is opened.
        write_file(back, std::string("keep"));
        const tilepress::Status s = tilepress::decompress_image_file(arc, back, with_threads(threads));
        EXPECT_EQ(s.message, "Error loading image '" + arc + "'\n");
        EXPECT_EQ(read_file(back), bytes_of("keep"));
        // The same archive again, with an output name that does not exist yet: the message is the
        // same and no file may appear.
        EXPECT_EQ(tilepress::decompress_image_file(arc, dir.file("new.ppm"), with_threads(threads)).message, s.message);
        EXPECT_FALSE(file_exists(dir.file("new.ppm")));
    }
}

TEST(ImageThreads, pixmaps_from_a_pipe_are_coded_while_read_and_cut_ones_refused) {
    // Through a named pipe the size is not known beforehand, so a cut pixmap is found by the
    // reading thread while the workers code the rows already read.
    TempDir dir;
    const Image image = smooth_image(900, 700, 9);
    const std::vector<uint8_t> rgb = pixel_bytes(image);
    std::vector<uint8_t> pixmap = bytes_of("P6\n900 700\n255\n");
    pixmap.insert(pixmap.end(), rgb.begin(), rgb.end());
    std::vector<uint8_t> one;
    ASSERT_TRUE(tilepress::compress_image(rgb.data(), 900, 700, one, "p").ok);
    const std::string pipe = dir.file("in.ppm");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // The whole pixmap comes first, then one byte short, half, and 40 bytes, which are the 15 of
    // the header and 25 of a first row that needs 2700.
    for (const size_t cut : {pixmap.size(), pixmap.size() - 1, pixmap.size() / 2, size_t{40}}) {
        SCOPED_TRACE(testing::Message() << "pixmap of " << cut << " bytes");
        // Opening a named pipe blocks until the other end is opened too, so writer and reader need
        // separate threads. Closing it tells the reader that no more bytes will come, which is how
        // a cut is noticed.
        std::thread writer([&] {
            std::FILE* f = std::fopen(pipe.c_str(), "wb");
            if (f == nullptr) return;
            std::fwrite(pixmap.data(), 1, cut, f);
            std::fclose(f);
        });
        const std::string arc = dir.file("out.arc");
        const tilepress::Status s = tilepress::compress_image_file(arc, pipe, with_threads(4));
        // Joined before an assertion can return from the test, since destroying a thread that is
        // still joinable ends the program.
        writer.join();
        if (cut == pixmap.size()) {
            ASSERT_TRUE(s.ok) << s.message;
            EXPECT_EQ(read_file(arc), one);
            // Removed because the cut cases use the same path and check that no archive exists
            // there.
            std::filesystem::remove(arc);
        } else {
            EXPECT_EQ(s.message, "Error loading image '" + pipe + "'\n");
            EXPECT_FALSE(file_exists(arc));
        }
    }
}

}  // namespace
