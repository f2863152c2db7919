// How one residual plane becomes payload bytes and back: the only place that calls the entropy
// coder for image planes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "entropy/entropy.hpp"
#include "image/tile_records.hpp"

namespace tilepress::detail {

// Room a plane of n bytes may need in the payload.
size_t plane_payload_bound(uint32_t n);

// Codes the n-byte plane into `destination` (at least plane_payload_bound(n) bytes): an entropy
// block, a run of one value (nothing written), or the plane stored as it is. `tables`, when
// given, is the worker's record of its last entropy tables (shared by the three channels: planes
// often repeat the table of another channel's plane): a plane with one of those tables is coded
// without building it again. The bytes are the same with or without.
PlaneRecord code_plane(const uint8_t* plane, uint32_t n, uint8_t* destination, size_t capacity,
                       EntropyEncodeCache* tables = nullptr);

// Restores a plane from its record and its payload bytes (record.payload_bytes() of them, already
// known to lie inside the payload) into `plane` (room for `room` bytes). Returns the plane's byte
// count, or 0 for a plane that does not decode or does not fit. `tables` as for code_plane.
uint32_t decode_plane(const PlaneRecord& record, const uint8_t* payload, uint8_t* plane, uint32_t room,
                      EntropyDecodeCache* tables = nullptr);

// The three planes of a tile (payloads[c] where plane c's bytes lie, planes[c] its room), each
// restored as decode_plane restores it; lengths[c] is plane c's byte count or 0. With `tables`
// the first two coded planes are decoded as a pair, their streams side by side, which one core
// runs in less time than one after the other.
void decode_tile_planes_into(const PlaneRecord records[3], const uint8_t* const payloads[3], uint8_t* const planes[3],
                             uint32_t room, EntropyDecodeCache* tables, uint32_t lengths[3]);

}  // namespace tilepress::detail
