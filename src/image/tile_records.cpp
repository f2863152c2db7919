// Tile records of the side stream: write, read, walk.
#include "image/tile_records.hpp"

#include "image/tile_grid.hpp"

namespace tilepress::detail {

// Writes and reads the per-tile records of the side stream, and walks a whole stream of them to
// find where each tile's planes lie in the payload. The reader takes fields in exactly the order
// the writer puts them, with the same length_bits, since nothing in the stream marks where a field
// begins. The walk adds up the payload bytes of the planes tile by tile, so one bad length would
// misplace all that follows; it therefore stops accepting records at the first failure.
void write_tile_record(BitWriter16& side, const TileRecord& record, uint8_t length_bits) {
    for (const PlaneRecord& plane : record.planes) {
        switch (plane.kind) {
            case PlaneKind::coded:
                side.put_bits16(0, 1);
                break;
            case PlaneKind::run:
                side.put_bits16(1, 1);
                side.put_bits16(0, 1);
                side.put_bits16(plane.value, 8);
                break;
            case PlaneKind::stored:
                side.put_bits16(1, 1);
                side.put_bits16(1, 1);
                break;
        }
        side.put_bits(plane.length, length_bits);
    }
    // 13 bits hold 0 to 8191, so weights from -4096 to 4095 fit; weight 0 is written as 4096.
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            side.put_bits16(static_cast<uint32_t>(record.weights[c][k] + WEIGHT_FIELD_OFFSET), WEIGHT_FIELD_BITS);
}

bool read_tile_record(BitReader16& side, TileRecord& record, uint8_t length_bits) {
    for (PlaneRecord& plane : record.planes) {
        plane.value = 0;
        if (side.get_bits16(1) == 0) {
            plane.kind = PlaneKind::coded;
        } else if (side.get_bits16(1) == 1) {
            plane.kind = PlaneKind::stored;
        } else {
            plane.kind = PlaneKind::run;
            plane.value = static_cast<uint8_t>(side.get_bits16(8));
        }
        plane.length = side.get_bits(length_bits);
    }
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            record.weights[c][k] =
                static_cast<int16_t>(static_cast<int32_t>(side.get_bits16(WEIGHT_FIELD_BITS)) - WEIGHT_FIELD_OFFSET);
    // Overrun is tested once, after the whole record, so the fields mean something only when this
    // returns true.
    return !side.overrun;
}

bool walk_tile_records(const TileGrid& grid, const uint16_t* side_words, uint32_t side_word_count, size_t payload_size,
                       std::vector<TilePlacement>* placements, ::tilepress::ImageInfo* info) {
    BitReader16 reader;
    reader.attach(side_words, side_word_count);
    if (placements != nullptr) placements->resize(static_cast<size_t>(grid.tiles()));
    size_t offset = 0;
    uint64_t index = 0;
    bool ok = true;
    for_each_tile(grid, [&](const TileRect& tile, uint32_t, uint32_t) {
        // for_each_tile has no early exit, so after a failure the remaining calls return at once.
        if (!ok) return;
        TileRecord record;
        const size_t tile_offset = offset;
        if (!read_tile_record(reader, record, grid.length_bits)) {
            ok = false;
            return;
        }
        const uint64_t n = tile.pixels();
        for (const PlaneRecord& plane : record.planes) {
            if (plane.kind == PlaneKind::coded) {
                if (plane.length < SMALLEST_CODED_BLOCK) ok = false;
            } else if (plane.length < n || plane.length > PLANE_ROOM_PER_PIXEL * n) {
                ok = false;
            }
            // Testing before adding keeps offset at or below payload_size, so the subtraction
            // never wraps. A run takes 0 payload bytes and passes even at the very end.
            if (plane.payload_bytes() > payload_size - offset) ok = false;
            if (!ok) return;
            offset += plane.payload_bytes();
            // Planes are counted as they pass, so a walk that fails later leaves partial counts in
            // info.
            if (info != nullptr)
                ++(plane.kind == PlaneKind::coded ? info->coded_planes
                   : plane.kind == PlaneKind::run ? info->run_planes
                                                  : info->stored_planes);
        }
        if (info != nullptr) {
            for (const auto& w : record.weights)
                if (w[0] == 0 && w[1] == 0 && w[2] == 0)
                    ++info->delta_channels;
            ++info->tiles;
        }
        if (placements != nullptr) (*placements)[index] = TilePlacement{record, tile_offset};
        ++index;
    });
    return ok;
}

}  // namespace tilepress::detail
