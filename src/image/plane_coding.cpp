// Plane coding: entropy block, run plane or stored plane.
#include "image/plane_coding.hpp"

#include <algorithm>
#include <cstring>

#include "entropy/entropy.hpp"

namespace tilepress::detail {

// Turns residual planes into payload bytes and back, with a PlaneRecord carrying the outcome
// between the two directions. Encoding tries the entropy coder first and takes a run or a plain
// copy according to its return value. Decoding follows record.kind and reports failure as length
// 0; the tile version decodes two planes together when tables are given and at least two planes
// are coded.
size_t plane_payload_bound(uint32_t n) { return entropy_compress_bound(n); }

PlaneRecord code_plane(const uint8_t* plane, uint32_t n, uint8_t* destination, size_t capacity,
                       EntropyEncodeCache* tables) {
    PlaneRecord record;
    // The coder takes a 32-bit room, so a larger capacity is clamped; a plain cast of 2^32 would
    // give 0.
    const uint32_t room = static_cast<uint32_t>(std::min<size_t>(capacity, UINT32_MAX));
    const uint32_t r = tables != nullptr ? entropy_compress_cached(destination, room, plane, n, *tables)
                                         : entropy_compress(destination, room, plane, n);
    // The return value picks the kind: 2 or more is the block length, 1 means a single repeated
    // value, and 0 or an error leads to the copy.
    if (!entropy_is_error(r) && r >= 2) {
        // Coded plane: the block is already in place.
        record.kind = PlaneKind::coded;
        record.length = r;
    } else if (r == 1) {
        // Run plane: one value, n times.
        record.kind = PlaneKind::run;
        record.value = plane[0];
        // Counts plane bytes, not payload bytes: payload_bytes() is 0 for a run, so a run does not
        // advance the payload offset.
        record.length = n;
    } else {
        // Stored plane (also the safe answer to an error, which the room offered rules out).
        record.kind = PlaneKind::stored;
        record.length = n;
        std::memcpy(destination, plane, n);
    }
    return record;
}

uint32_t decode_plane(const PlaneRecord& record, const uint8_t* payload, uint8_t* plane, uint32_t room,
                      EntropyDecodeCache* tables) {
    switch (record.kind) {
        case PlaneKind::coded: {
            const uint32_t decoded = tables != nullptr
                                         ? entropy_decompress_cached(plane, room, payload, record.length, *tables)
                                         : entropy_decompress(plane, room, payload, record.length);
            return entropy_is_error(decoded) ? 0 : decoded;
        }
        case PlaneKind::stored:
            if (record.length > room) return 0;
            std::memcpy(plane, payload, record.length);
            return record.length;
        case PlaneKind::run:
            if (record.length > room) return 0;
            std::memset(plane, record.value, record.length);
            return record.length;
    }
    return 0;
}

void decode_tile_planes_into(const PlaneRecord records[3], const uint8_t* const payloads[3], uint8_t* const planes[3],
                             uint32_t room, EntropyDecodeCache* tables, uint32_t lengths[3]) {
    int pair[2] = {0, 0};
    int coded = 0;
    // Collects the first two coded planes: run, coded, coded gives pair = {1, 2}. With three coded
    // planes it stops at {0, 1}, and plane 2 is decoded alone below.
    for (int c = 0; c < 3 && coded < 2; ++c)
        if (records[c].kind == PlaneKind::coded) pair[coded++] = c;
    if (tables == nullptr || coded < 2) {
        for (int c = 0; c < 3; ++c) lengths[c] = decode_plane(records[c], payloads[c], planes[c], room, tables);
        return;
    }
    EntropyBlockJob jobs[2];
    for (int i = 0; i < 2; ++i) {
        const int c = pair[i];
        jobs[i] = EntropyBlockJob{planes[c], room, payloads[c], records[c].length};
    }
    uint32_t results[2];
    entropy_decompress_pair_cached(jobs, *tables, results);
    for (int c = 0; c < 3; ++c) {
        if (c == pair[0] || c == pair[1]) {
            // Results follow job order, not channel order: with pair = {1, 2}, plane 1 takes
            // results[0] and plane 2 results[1].
            const uint32_t r = results[c == pair[0] ? 0 : 1];
            lengths[c] = entropy_is_error(r) ? 0 : r;
        } else {
            lengths[c] = decode_plane(records[c], payloads[c], planes[c], room, tables);
        }
    }
}

}  // namespace tilepress::detail
