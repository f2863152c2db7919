// The tile grid of an image: the tile-size rule, the width of plane lengths, and the one
// iteration over the tiles (rows top to bottom, left to right within a row).
#pragma once

#include <cstdint>

#include "predict/tile_work.hpp"

namespace tilepress::detail {

// Full tiles are at least this large; the tile rule only ever widens them.
constexpr uint32_t TILE_BASE_WIDTH = 128;
constexpr uint32_t TILE_BASE_HEIGHT = 80;

// Plane lengths take 15 bits in the side stream, or 26 when the full tile has more pixels than this.
constexpr uint32_t SHORT_LENGTH_TILE_PIXELS = 25000;
constexpr uint8_t SHORT_LENGTH_BITS = 15;
constexpr uint8_t LONG_LENGTH_BITS = 26;

// Tile extent for an image extent n: base, or base plus the remainder spread over the tiles.
uint32_t choose_tile_size(uint32_t n, uint32_t base);

// One widening step of the tile rule.
uint32_t widen_tile(uint32_t n, uint32_t t);

// Bit width of plane lengths for a full tile of tile_width x tile_height pixels.
uint8_t length_bits_for_tile(uint32_t tile_width, uint32_t tile_height);

// Number of tiles along an image extent of n with full tiles of t (t > 0).
inline uint64_t tile_count(uint32_t n, uint32_t t) { return (static_cast<uint64_t>(n) + t - 1) / t; }

struct TileGrid {
    uint32_t width = 0;        // image extent in pixels
    uint32_t height = 0;
    uint32_t tile_width = 0;   // full tile size
    uint32_t tile_height = 0;
    uint32_t columns = 0;      // tiles per row of tiles
    uint32_t rows = 0;         // rows of tiles
    uint8_t length_bits = SHORT_LENGTH_BITS;  // width of every plane length in the side stream

    uint64_t tiles() const { return static_cast<uint64_t>(columns) * rows; }
    // The full tile's pixels, clipped to the image: the largest tile of the grid.
    uint64_t largest_tile_pixels() const;
    // Tile `column`, `row` of the grid, clipped to the image.
    TileRect tile(uint32_t column, uint32_t row) const;
    // Tile `index` in grid order (index = row x columns + column).
    TileRect tile_at(uint64_t index) const {
        return tile(static_cast<uint32_t>(index % columns), static_cast<uint32_t>(index / columns));
    }
};

// What one worker's scratch for restoring may take, whatever an archive's header says: four
// tiles prepared ahead of the one rebuilt, fewer where four do not fit. The largest tile any
// effort of the encoder chooses is 573 x 381 pixels (the tile rule widens a tile to less than
// three times its base, and the largest base tried is 192 x 128), four of which take 15.7 MB;
// a header may state tiles up to 65535 x 65535, which would take gigabytes.
constexpr uint64_t RESTORE_SCRATCH_BYTES = uint64_t{16} << 20;
constexpr uint32_t RESTORE_TILES_AHEAD = 4;

// The bytes of one tile's restore scratch (allocate_tile_work): three byte and three word planes.
inline uint64_t tile_work_bytes(uint64_t pixels) {
    return (uint64_t{PLANE_ROOM_PER_PIXEL} * 3 * pixels + PLANE_SLACK) * (sizeof(uint8_t) + sizeof(uint16_t));
}

struct TileGrid;

// The tiles a worker prepares ahead when restoring `grid`; 0 when even one tile's scratch is over
// RESTORE_SCRATCH_BYTES (an archive no encoder writes, refused as over the limit).
uint32_t restore_tiles_ahead(const TileGrid& grid);

// The grid of full tiles tile_width x tile_height over a width x height image. A picture without
// pixels has no tiles (whatever its tile size); otherwise both tile extents must be positive.
TileGrid make_grid(uint32_t width, uint32_t height, uint32_t tile_width, uint32_t tile_height);

// The grid the tile rule chooses for an image, or the 128 x 80 grid.
enum class TileChoice { by_rule, base };
TileGrid choose_grid(uint32_t width, uint32_t height, TileChoice choice);

// Calls visit(rect, column, row) for every tile in grid order.
template <class Visit>
void for_each_tile(const TileGrid& grid, Visit&& visit) {
    for (uint32_t row = 0; row < grid.rows; ++row)
        for (uint32_t column = 0; column < grid.columns; ++column) visit(grid.tile(column, row), column, row);
}

}  // namespace tilepress::detail
