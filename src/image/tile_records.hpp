// The side stream's tile records: written by the encoder, read back and walked by the decoder and
// the archive inspection. The only code that knows the record layout:
//
//   per plane (red, green, blue):
//     coded:   0                      then L (length_bits): entropy block of L payload bytes
//     run:     1 0  V (8 bits)        then N (length_bits): N bytes of the value V
//     stored:  1 1                    then N (length_bits): N payload bytes as they are
//   then per channel (red, green, blue) three weights, each as weight + 4096 in 13 bits.
// A length of more than 16 bits is written high part first (see BitWriter16::put_bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/bit_stream16.hpp"
#include "image/tile_grid.hpp"
#include "tilepress/tilepress.h"

namespace tilepress::detail {

// Weight fields hold the weight plus this offset, in 13 bits; a field of 0 (never written) reads
// as -4096 and is used as it is.
constexpr int32_t WEIGHT_FIELD_OFFSET = 4096;
constexpr uint32_t WEIGHT_FIELD_BITS = 13;

// Side-stream bits of the smallest possible tile record: three coded-plane records with 15-bit
// lengths and nine 13-bit weights.
constexpr uint64_t SMALLEST_TILE_RECORD_BITS = 3 * (1 + 15) + 9 * 13;

// No entropy block shorter than this decodes.
constexpr uint32_t SMALLEST_CODED_BLOCK = 3;

enum class PlaneKind : uint8_t { coded, run, stored };

struct PlaneRecord {
    PlaneKind kind = PlaneKind::coded;
    uint8_t value = 0;    // run planes: the byte value
    uint32_t length = 0;  // coded: block bytes in the payload; run and stored: plane bytes
    // Payload bytes the plane takes.
    uint32_t payload_bytes() const { return kind == PlaneKind::run ? 0 : length; }
};

struct TileRecord {
    PlaneRecord planes[3];
    int16_t weights[3][3] = {};
};

// Appends one tile's record. Every length must be below 2^length_bits.
void write_tile_record(BitWriter16& side, const TileRecord& record, uint8_t length_bits);

// Takes one tile's record. False when the stream ended before the record did.
[[nodiscard]] bool read_tile_record(BitReader16& side, TileRecord& record, uint8_t length_bits);

// Where a tile's record put its planes: the payload offset of its first plane.
struct TilePlacement {
    TileRecord record;
    size_t payload_offset = 0;
};

// Walks the records of every tile of `grid` over the side stream (`side_words` words, padded with
// zero words so that reads past the end stay inside) without decoding a plane, checking what the
// decoder relies on: each record complete, the lengths a tile of n pixels allows (run and stored
// planes hold n to 2n bytes, coded blocks at least SMALLEST_CODED_BLOCK bytes) and every plane
// inside the `payload_size` payload bytes. Fills `placements` (if not null) with every tile's
// record and payload offset in grid order, and counts planes and delta channels into `info`
// (if not null). False for anything that fails the checks.
[[nodiscard]] bool walk_tile_records(const TileGrid& grid, const uint16_t* side_words, uint32_t side_word_count,
                                     size_t payload_size, std::vector<TilePlacement>* placements,
                                     ::tilepress::ImageInfo* info);

}  // namespace tilepress::detail
