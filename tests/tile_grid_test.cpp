// Tile-size rule, width of plane lengths, the tile grid, per-tile reset and the scratch buffers.
#include <gtest/gtest.h>

#include "image/tile_grid.hpp"
#include "image/large_buffer.hpp"
#include "test_images.hpp"

using namespace tilepress::detail;

namespace {

// An extent and the tile size expected for it. Widths and heights share the type because the calls
// differ only in the base passed to choose_tile_size.
struct TileSizeCase {
    uint32_t extent;
    uint32_t tile;
};

TEST(TileSize, widths) {
    // Up to two widening steps give these values, each adding the remainder spread over the whole
    // tiles, rounded up. For 257, 2 tiles of 128 leave 1, giving 129; then 1 tile of 129 leaves
    // 128, giving 257. For 383, 2 tiles leave 127, and 127 + 2 is above 128, so the base stays.
    const TileSizeCase cases[] = {{0, 128},    {1, 128},    {128, 128},  {129, 129},  {130, 130},  {250, 250},
                                  {256, 128},  {257, 257},  {258, 129},  {261, 261},  {300, 150},  {381, 381},
                                  {382, 191},  {383, 128},  {800, 134},  {1000, 143}, {1024, 128}, {1920, 128},
                                  {4000, 134}, {65535, 128}};
    for (const auto& c : cases) EXPECT_EQ(choose_tile_size(c.extent, TILE_BASE_WIDTH), c.tile) << "width " << c.extent;
}

TEST(TileSize, heights) {
    // 241 shows that the widening ends after two steps: 3 tiles of 80 leave 1, giving 81, and 2
    // tiles of 81 leave 79, giving 81 + 80 / 2 = 121. A third step would reach 241, beyond the
    // bound checked in the next test.
    const TileSizeCase cases[] = {{0, 80},    {80, 80},   {81, 81},   {100, 100}, {160, 80},  {161, 161},
                                  {162, 81},  {200, 100}, {237, 237}, {238, 119}, {240, 80},  {241, 121},
                                  {480, 80},  {600, 86},  {768, 86},  {1080, 90}, {3000, 82}};
    for (const auto& c : cases)
        EXPECT_EQ(choose_tile_size(c.extent, TILE_BASE_HEIGHT), c.tile) << "height " << c.extent;
}

TEST(TileSize, no_extent_gets_a_tile_beyond_three_bases) {
    // The tiles of a row come out nearly equal, and never more than 381 x 237.
    for (uint32_t n = 0; n <= 20000; ++n) {
        // 381 is the widest single tile: it grows from 128 to 191 to 381. At 382 the first step
        // also lands on 191, which fits exactly twice, so the row splits instead. Heights turn the
        // same way between 237 and 238.
        const uint32_t w = choose_tile_size(n, TILE_BASE_WIDTH);
        const uint32_t h = choose_tile_size(n, TILE_BASE_HEIGHT);
        ASSERT_GE(w, 128u);
        ASSERT_LE(w, 381u) << n;
        ASSERT_GE(h, 80u);
        ASSERT_LE(h, 237u) << n;
    }
}

TEST(TileSize, widen_tile_is_one_step) {
    // With q = n / t and r = n % t, the expected values match t + (r + q - 1) / q, as long as q is
    // not zero and r + q is at most t; otherwise t comes back unchanged.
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
    // The area decides, not the shape: 250 x 100 and 125 x 200 are both 25000 pixels and get 15
    // bits, while 25100 and 25200 pixels get 26.
    const Case cases[] = {{128, 80, 15}, {250, 100, 15}, {251, 100, 26}, {381, 237, 26}, {125, 200, 15}, {126, 200, 26}};
    for (const auto& c : cases) EXPECT_EQ(length_bits_for_tile(c.w, c.h), c.bits) << c.w << " x " << c.h;
}

TEST(TileReset, puts_the_cursors_at_the_plane_starts) {
    TileWork work;
    // Stale values as an earlier tile could leave them. Each array is dirtied in one channel, but
    // all three channels are checked below. No planes are allocated, so the reset has to work on
    // the cursors alone.
    work.plane_pos[1] = 77;
    work.escape_pos[2] = 5;
    work.row_pos = 9;
    work.range_exceeded[0] = 1;
    work.vector_path = 1;
    work.model.uniform = 1;
    reset_tile(work, 30);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(work.plane_pos[c], 0);
        // Escapes begin after one entry per pixel. With 30 pixels they start at 30, and the stride
        // of 60 leaves another 30 entries before the next plane.
        EXPECT_EQ(work.escape_pos[c], 30);
        EXPECT_EQ(work.plane_length[c], 30);
        EXPECT_EQ(work.range_exceeded[c], 0);
    }
    EXPECT_EQ(work.row_pos, 0);
    EXPECT_EQ(work.vector_path, 0);
    EXPECT_EQ(work.model.uniform, 0);
    EXPECT_EQ(work.plane_stride, 60) << "room for one escape byte per pixel";
}

struct GridCase {
    uint32_t w, h;
    TileChoice choice;
    uint32_t tile_w, tile_h, columns, rows;
    // Pixels of the biggest tile after clipping to the picture: a 1 x 500 picture with 128 x 84
    // tiles has at most 1 x 84 = 84.
    uint64_t largest;
    uint8_t length_bits;
};

TEST(TileGrid, geometry_of_chosen_and_base_grids) {
    // A picture with one zero side has neither columns nor rows, though its tile size is still
    // worked out from both extents: a width of 500 gives 167 even when the height is 0.
    const GridCase cases[] = {
        {1, 1, TileChoice::by_rule, 128, 80, 1, 1, 1, 15},
        {100, 50, TileChoice::by_rule, 128, 80, 1, 1, 5000, 15},
        {300, 200, TileChoice::by_rule, 150, 100, 2, 2, 15000, 15},
        {381, 237, TileChoice::by_rule, 381, 237, 1, 1, 90297, 26},
        {381, 237, TileChoice::base, 128, 80, 3, 3, 10240, 15},
        {1920, 1080, TileChoice::by_rule, 128, 90, 15, 12, 128 * 90, 15},
        {1, 500, TileChoice::by_rule, 128, 84, 1, 6, 84, 15},
        {0, 500, TileChoice::by_rule, 128, 84, 0, 0, 0, 15},
        {500, 0, TileChoice::by_rule, 167, 80, 0, 0, 0, 15},
    };
    for (const GridCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        const TileGrid grid = choose_grid(c.w, c.h, c.choice);
        EXPECT_EQ(grid.tile_width, c.tile_w);
        EXPECT_EQ(grid.tile_height, c.tile_h);
        EXPECT_EQ(grid.columns, c.columns);
        EXPECT_EQ(grid.rows, c.rows);
        EXPECT_EQ(grid.largest_tile_pixels(), c.largest);
        EXPECT_EQ(grid.length_bits, c.length_bits);
    }
}

TEST(TileGrid, tiles_cover_every_pixel_once_in_grid_order) {
    const uint32_t sizes[][2] = {{1, 1}, {1, 300}, {300, 1}, {257, 161}, {1000, 600}, {383, 240}};
    for (const auto& size : sizes) {
        for (const TileChoice choice : {TileChoice::by_rule, TileChoice::base}) {
            const TileGrid grid = choose_grid(size[0], size[1], choice);
            SCOPED_TRACE(testing::Message() << size[0] << " x " << size[1] << ", tiles " << grid.tile_width << " x "
                                            << grid.tile_height);
            // One counter per pixel: a gap between tiles leaves a 0 and an overlap makes a 2.
            std::vector<uint8_t> covered(static_cast<size_t>(size[0]) * size[1], 0);
            uint64_t index = 0;
            uint32_t expected_x = 0, expected_y = 0;
            for_each_tile(grid, [&](const TileRect& tile, uint32_t column, uint32_t row) {
                // tile_at has to number the tiles in the order for_each_tile visits them. The
                // index advances here, so after the walk it is the number of visits, compared with
                // tiles() below.
                const TileRect same = grid.tile_at(index++);
                EXPECT_EQ(same.x0, tile.x0);
                EXPECT_EQ(same.y0, tile.y0);
                EXPECT_EQ(same.w, tile.w);
                EXPECT_EQ(same.h, tile.h);
                // Left to right, then the next row of tiles.
                if (column == 0 && row > 0) {
                    expected_x = 0;
                    // Adding the full tile height is right because only the last row of tiles can
                    // be cut short, and no row follows it.
                    expected_y += grid.tile_height;
                }
                EXPECT_EQ(tile.x0, expected_x);
                EXPECT_EQ(tile.y0, expected_y);
                expected_x += tile.w;
                EXPECT_LE(static_cast<uint64_t>(tile.w) * tile.h, grid.largest_tile_pixels());
                for (uint32_t y = tile.y0; y < tile.y0 + tile.h; ++y)
                    for (uint32_t x = tile.x0; x < tile.x0 + tile.w; ++x) ++covered[static_cast<size_t>(y) * size[0] + x];
            });
            EXPECT_EQ(index, grid.tiles());
            // ASSERT stops at the first wrong pixel; EXPECT could report up to 600000 of them for
            // the 1000 x 600 picture.
            for (const uint8_t count : covered) ASSERT_EQ(count, 1);
        }
    }
}

TEST(TileWork, holds_three_planes_of_two_bytes_per_pixel_of_the_largest_tile) {
    for (const uint64_t pixels : {uint64_t{1}, uint64_t{5000}, uint64_t{90297}}) {
        TileWork work;
        ASSERT_TRUE(allocate_tile_work(work, pixels));
        // Two entries per pixel match the plane stride that reset_tile sets. 90297 is 381 x 237,
        // the largest tile the size rule yields.
        EXPECT_GE(work.byte_planes.count, 3 * 2 * pixels + PLANE_SLACK) << pixels;
        EXPECT_GE(work.word_planes.count, 3 * 2 * pixels + PLANE_SLACK);
        EXPECT_EQ(work.room_pixels, pixels);
    }
}

}  // namespace

TEST(LargeBuffer, sizes_alignment_and_failure) {
    struct Case {
        size_t count;
        bool huge_aligned;  // a picture-sized buffer starts on a 2 MB boundary
    };
    // The counts lie on both sides of HUGE_PAGE_BYTES, where the alignment promise begins. Smaller
    // buffers are not checked for alignment.
    const Case cases[] = {{0, false}, {100, false}, {HUGE_PAGE_BYTES - 1, false}, {HUGE_PAGE_BYTES, true},
                          {3 * HUGE_PAGE_BYTES + 17, true}};
    for (const auto& c : cases) {
        Buffer<uint8_t> b;
        ASSERT_TRUE(allocate_large(b, c.count)) << c.count;
        EXPECT_EQ(b.count, c.count);
        // This holds for a count of 0 too: success never comes with a null pointer here.
        ASSERT_NE(b.data, nullptr);
        if (c.huge_aligned) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data) % HUGE_PAGE_BYTES, 0u) << c.count;
        }
        // For a count of 0, c.count - 1 would wrap round to SIZE_MAX.
        if (c.count > 0) {
            // Every byte is usable: first, last, and one per 4 KB page between.
            for (size_t i = 0; i < c.count; i += 4096) b.data[i] = static_cast<uint8_t>(i >> 12);
            b.data[c.count - 1] = 0xA5;
            EXPECT_EQ(b.data[c.count - 1], 0xA5);
        }
    }
    // A size that cannot be represented fails and leaves the buffer empty.
    Buffer<uint16_t> words;
    // The buffer owns memory before the failing call, so the checks show that a failure empties it
    // rather than leaving the old contents. SIZE_MAX / 2 + 1 elements of two bytes are one byte
    // more than SIZE_MAX, which a plain multiplication would wrap to 0.
    ASSERT_TRUE(words.allocate(4));
    EXPECT_FALSE(allocate_large(words, SIZE_MAX / 2 + 1));
    EXPECT_EQ(words.data, nullptr);
    EXPECT_EQ(words.count, 0u);
}
