// Tile-size rule and the tile grid.
#include "image/tile_grid.hpp"

#include <algorithm>

namespace tilepress::detail {

// Picks a full-tile size for a picture and cuts the picture into a grid of tiles clipped at its
// right and bottom edges. choose_grid sizes each axis on its own, then make_grid derives the tile
// counts and the length width from the result. The remainder test runs at most twice, once against
// the base and once in widen_tile, whose answer is final.
uint32_t widen_tile(uint32_t n, uint32_t t) {
    const uint32_t q = n / t;
    if (q == 0) return t;
    const uint32_t r = n - q * t;
    if (r == 0) return t;
    const uint32_t e = r + q;
    if (e > t) return t;
    return t + (e - 1) / q;
}

uint32_t choose_tile_size(uint32_t n, uint32_t base) {
    const uint32_t q = n / base;
    if (q == 0) return base;
    const uint32_t r = n - q * base;
    if (r == 0) return base;
    const uint32_t e = r + q;
    if (e > base) return base;
    // (e - 1) / q is r / q rounded up, so q tiles absorb the remainder. With n = 12860 and base
    // 128, q = 100 and r = 60 give 129, which widen_tile raises to 130.
    return widen_tile(n, (e - 1) / q + base);
}

uint8_t length_bits_for_tile(uint32_t tile_width, uint32_t tile_height) {
    // Unsigned 32-bit product, as the archive's readers compute it.
    return tile_width * tile_height > SHORT_LENGTH_TILE_PIXELS ? LONG_LENGTH_BITS : SHORT_LENGTH_BITS;
}

uint64_t TileGrid::largest_tile_pixels() const {
    if (tiles() == 0) return 0;
    return static_cast<uint64_t>(std::min(tile_width, width)) * std::min(tile_height, height);
}

uint32_t restore_tiles_ahead(const TileGrid& grid) {
    const uint64_t one = tile_work_bytes(std::max<uint64_t>(grid.largest_tile_pixels(), 1));
    return static_cast<uint32_t>(std::min<uint64_t>(RESTORE_TILES_AHEAD, RESTORE_SCRATCH_BYTES / one));
}

TileRect TileGrid::tile(uint32_t column, uint32_t row) const {
    TileRect r;
    r.x0 = column * tile_width;
    r.y0 = row * tile_height;
    // Needs column < columns, or the unsigned subtraction wraps. Width 383 with tiles of 192
    // leaves 191 for the last column.
    r.w = std::min(tile_width, width - r.x0);
    r.h = std::min(tile_height, height - r.y0);
    return r;
}

TileGrid make_grid(uint32_t width, uint32_t height, uint32_t tile_width, uint32_t tile_height) {
    TileGrid grid;
    grid.width = width;
    grid.height = height;
    grid.tile_width = tile_width;
    grid.tile_height = tile_height;
    grid.length_bits = length_bits_for_tile(tile_width, tile_height);
    // Otherwise both counts stay 0, which also avoids dividing by a zero tile extent.
    if (width > 0 && height > 0 && tile_width > 0 && tile_height > 0) {
        // Extents are at most 65535, so the counts fit in 32 bits.
        grid.columns = static_cast<uint32_t>(tile_count(width, tile_width));
        grid.rows = static_cast<uint32_t>(tile_count(height, tile_height));
    }
    return grid;
}

TileGrid choose_grid(uint32_t width, uint32_t height, TileChoice choice) {
    if (choice == TileChoice::base) return make_grid(width, height, TILE_BASE_WIDTH, TILE_BASE_HEIGHT);
    return make_grid(width, height, choose_tile_size(width, TILE_BASE_WIDTH), choose_tile_size(height, TILE_BASE_HEIGHT));
}

}  // namespace tilepress::detail
