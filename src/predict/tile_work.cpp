// Tile scratch buffers and their per-tile reset.
#include "predict/tile_work.hpp"

namespace tilepress::detail {

bool allocate_tile_work(TileWork& work, uint64_t max_tile_pixels) {
    if (max_tile_pixels == 0) max_tile_pixels = 1;
    size_t entries = 0;
    const uint64_t plane = PLANE_ROOM_PER_PIXEL * max_tile_pixels;
    if (plane > SIZE_MAX / 3 || !checked_add(static_cast<size_t>(plane) * 3, PLANE_SLACK, entries)) return false;
    // Zeroed, so that vector loads of the slack never read indeterminate bytes.
    if (!work.byte_planes.allocate_zeroed(entries) || !work.word_planes.allocate_zeroed(entries)) return false;
    work.room_pixels = max_tile_pixels;
    return true;
}

void reset_tile(TileWork& work, uint32_t n) {
    work.row_pos = 0;
    for (int c = 0; c < 3; ++c) {
        work.plane_pos[c] = 0;
        work.escape_pos[c] = static_cast<int32_t>(n);
        work.plane_length[c] = static_cast<int32_t>(n);
        work.range_exceeded[c] = 0;
    }
    work.plane_stride = static_cast<int32_t>(PLANE_ROOM_PER_PIXEL * n);
    work.vector_path = 0;
    work.model.uniform = 0;
}

}  // namespace tilepress::detail
