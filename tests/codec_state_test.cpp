// Tile-size rule, width of plane lengths, per-tile reset and the compressor's buffers.
#include <gtest/gtest.h>

#include "image/codec_state.hpp"
#include "image/large_buffer.hpp"
#include "test_images.hpp"

using namespace tilepress::detail;

namespace {

struct TileSizeCase {
    uint32_t extent;
    uint32_t tile;
};

TEST(TileSize, widths) {
    // The values match widen_tile applied up to two times from 128. 381 gives 128 + 126 / 2 = 191,
    // then 191 + 190 = 381; 382 gives 191, which divides it exactly; 383 leaves 127 over, too much
    // for two tiles to share, and stays at 128.
    const TileSizeCase cases[] = {{0, 128},    {1, 128},    {128, 128},  {129, 129},  {130, 130},  {250, 250},
                                  {256, 128},  {257, 257},  {258, 129},  {261, 261},  {300, 150},  {381, 381},
                                  {382, 191},  {383, 128},  {800, 134},  {1000, 143}, {1024, 128}, {1920, 128},
                                  {4000, 134}, {65535, 128}};
    for (const auto& c : cases) EXPECT_EQ(choose_tile_size(c.extent, TILE_BASE_WIDTH), c.tile) << "width " << c.extent;
}

TEST(TileSize, heights) {
    // 241 shows the limit of two steps: 80 becomes 81, then 121. A third step would give 241, past
    // the bound of 237 checked below.
    const TileSizeCase cases[] = {{0, 80},    {80, 80},   {81, 81},   {100, 100}, {160, 80},  {161, 161},
                                  {162, 81},  {200, 100}, {237, 237}, {238, 119}, {240, 80},  {241, 121},
                                  {480, 80},  {600, 86},  {768, 86},  {1080, 90}, {3000, 82}};
    for (const auto& c : cases)
        EXPECT_EQ(choose_tile_size(c.extent, TILE_BASE_HEIGHT), c.tile) << "height " << c.extent;
}

TEST(TileSize, no_extent_gets_a_tile_beyond_three_bases) {
    // The tiles of a row come out nearly equal, and never more than 381 x 237.
    for (uint32_t n = 0; n <= 20000; ++n) {
        const uint32_t w = choose_tile_size(n, TILE_BASE_WIDTH);
        const uint32_t h = choose_tile_size(n, TILE_BASE_HEIGHT);
        ASSERT_GE(w, 128u);
        ASSERT_LE(w, 381u) << n;
        ASSERT_GE(h, 80u);
        ASSERT_LE(h, 237u) << n;
    }
}

// With q whole tiles of size t and r left over, the rest is shared among the q tiles, rounded up:
// t + (r + q - 1) / q.
TEST(TileSize, widen_tile_is_one_step) {
    EXPECT_EQ(widen_tile(100, 128), 128u);   // fewer than one tile
    EXPECT_EQ(widen_tile(256, 128), 128u);   // an exact multiple
    EXPECT_EQ(widen_tile(1000, 142), 143u);  // q = 7, r = 6: 142 + 12 / 7
    EXPECT_EQ(widen_tile(1000, 143), 143u);  // q = 6, r = 142: r + q above t, no change
    EXPECT_EQ(widen_tile(300, 140), 150u);   // q = 2, r = 20: 140 + 21 / 2
}

TEST(LengthBits, follow_the_full_tile_size) {
    struct Case {
        uint32_t w, h;
        uint8_t bits;
    };
    // The product decides, not either side alone: 250 x 100 and 125 x 200 are both 25000 and take
    // 15 bits, while 251 x 100 = 25100 and 126 x 200 = 25200 take 26.
    const Case cases[] = {{128, 80, 15}, {250, 100, 15}, {251, 100, 26}, {381, 237, 26}, {125, 200, 15}, {126, 200, 26}};
    for (const auto& c : cases) EXPECT_EQ(length_bits_for_tile(c.w, c.h), c.bits) << c.w << " x " << c.h;
}

TEST(TileReset, puts_the_cursors_at_the_plane_starts) {
    CodecState state;
    // These fields are moved away from their start values first, so the checks fail if reset_tile
    // leaves them as they were.
    state.plane_pos[1] = 77;
    state.escape_pos[2] = 5;
    state.row_pos = 9;
    state.range_exceeded[0] = 1;
    reset_tile(state, 30);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(state.plane_pos[c], 0);
        EXPECT_EQ(state.escape_pos[c], 30);
        EXPECT_EQ(state.plane_length[c], 30);
        EXPECT_EQ(state.range_exceeded[c], 0);
    }
    EXPECT_EQ(state.row_pos, 0);
    EXPECT_EQ(state.plane_stride, 60) << "room for one escape byte per pixel";
}

TEST(SetupCompress, sizes_the_buffers_for_the_largest_tile) {
    // A tile is clipped to the picture: 100 x 50 gets one tile of 5000 pixels, not 128 x 80. 300 x
    // 200 is cut into tiles of 150 x 100.
    const struct {
        int32_t w, h;
        size_t tile_pixels;
    } cases[] = {{1, 1, 1}, {100, 50, 5000}, {300, 200, 15000}, {381, 237, 90297}, {1920, 1080, 128 * 90}};
    for (const auto& c : cases) {
        const Image image = test_images::flat_image(c.w, c.h, 1, 2, 3);
        CodecState state;
        ASSERT_TRUE(setup_compress(state, image).ok);
        EXPECT_GE(state.byte_planes.count, 3 * 2 * c.tile_pixels) << c.w << " x " << c.h;
        EXPECT_GE(state.word_planes.count, 3 * 2 * c.tile_pixels);
        // This is 3.6 bytes per pixel, rounded down after the multiplication: 1 x 1 gives 18 / 5 =
        // 3. The cast makes the product a size_t rather than an int.
        EXPECT_EQ(state.payload_capacity, 18 * static_cast<size_t>(c.w) * c.h / 5);
        EXPECT_EQ(state.row_stride, 3 * c.w);
        // The state points at the image's own pixels instead of copying them, so the image has to
        // outlive it.
        EXPECT_EQ(state.pixels, image.pixels.data);
        EXPECT_EQ(state.side.cursor, state.side_buffer.data);
        // 15 words per tile at most, for every tile of the grid.
        const uint64_t tiles = tile_count(c.w, choose_tile_size(c.w, 128)) * tile_count(c.h, choose_tile_size(c.h, 80));
        // 300 x 200 with 2 x 2 tiles needs 60 entries.
        EXPECT_GE(state.side_buffer.count, 15 * tiles);
    }
}

}  // namespace

TEST(LargeBuffer, sizes_alignment_and_failure) {
    struct Case {
        size_t count;
        bool huge_aligned;  // a picture-sized buffer starts on a 2 MB boundary
    };
    const Case cases[] = {{0, false}, {100, false}, {HUGE_PAGE_BYTES - 1, false}, {HUGE_PAGE_BYTES, true},
                          {3 * HUGE_PAGE_BYTES + 17, true}};
    for (const auto& c : cases) {
        Buffer<uint8_t> b;
        ASSERT_TRUE(allocate_large(b, c.count)) << c.count;
        EXPECT_EQ(b.count, c.count);
        ASSERT_NE(b.data, nullptr);
        if (c.huge_aligned) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data) % HUGE_PAGE_BYTES, 0u) << c.count;
        }
        if (c.count > 0) {
            // Every byte is usable: first, last, and one per 4 KB page between.
            for (size_t i = 0; i < c.count; i += 4096) b.data[i] = static_cast<uint8_t>(i >> 12);
            b.data[c.count - 1] = 0xA5;
            EXPECT_EQ(b.data[c.count - 1], 0xA5);
        }
    }
    // A size that cannot be represented fails and leaves the buffer empty.
    Buffer<uint16_t> words;
    ASSERT_TRUE(words.allocate(4));
    // On a 64-bit system this is 2^63 elements of 2 bytes, whose byte count would wrap to 0, so
    // the size has to be checked before it is multiplied. The earlier allocation lets the test see
    // that a failure also empties a buffer that was in use.
    EXPECT_FALSE(allocate_large(words, SIZE_MAX / 2 + 1));
    EXPECT_EQ(words.data, nullptr);
    EXPECT_EQ(words.count, 0u);
}
