// Image compression driver: tile loop, plane coding and the archive.
#include "image/image_compress.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "entropy/entropy.hpp"
#include "image/effort_search.hpp"
#include "image/image_archive.hpp"
#include "image/large_buffer.hpp"
#include "image/ppm.hpp"
#include "predict/residual_pass.hpp"
#include "predict/weight_fit.hpp"

namespace tilepress::detail {

namespace {

// Workers for the encoder's search: 0 stands for every online core.
unsigned worker_count(const Options& options) {
    if (options.threads != 0) return options.threads;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

// Weight fields hold the weight plus this offset, in 13 bits.
constexpr int32_t WEIGHT_FIELD_OFFSET = 4096;
constexpr uint32_t WEIGHT_FIELD_BITS = 13;

// Makes at least `room` bytes free after payload_size, growing the payload by half or more.
// Growth is rare: the payload starts at 3.6 bytes per pixel and coded planes are smaller than
// their source; only stored planes full of escape bytes can need more.
bool reserve_payload(CodecState& state, size_t room) {
    if (state.payload_capacity - state.payload_size >= room) return true;
    size_t wanted = 0;
    if (!checked_add(state.payload_size, room, wanted)) return false;
    const size_t grown = state.payload_capacity + state.payload_capacity / 2;
    wanted = std::max(wanted, grown);
    Buffer<uint8_t> larger;
    if (!allocate_large(larger, wanted)) return false;
    if (state.payload_size > 0) std::memcpy(larger.data, state.payload.data, state.payload_size);
    state.payload = std::move(larger);
    state.payload_capacity = wanted;
    return true;
}

Status compress_into_state(CodecState& state, const Image& image, const std::string& name, const Options& options) {
    if (image.width > LARGEST_IMAGE_EXTENT || image.height > LARGEST_IMAGE_EXTENT)
        return status_error(ErrorCode::image_too_large, name);
    if (options.effort > EFFORT_REFERENCE) {
        Status searched = compress_searched(state, image, effort_plan(options.effort), worker_count(options));
        if (!searched.ok) return searched;
        if (state.payload_size > UINT32_MAX) return status_error(ErrorCode::image_too_large, name);
        return status_ok();
    }
    Status status = setup_compress(state, image);
    if (!status.ok) return status;
    TileLoopResult result = compress_tiles(state, image, TileChoice::by_rule);
    // Only tiles of 16384 to 25000 pixels full of escapes can overflow 15-bit lengths; with
    // 128 x 80 tiles every plane (at most 20480 bytes) fits.
    if (result == TileLoopResult::length_overflow) result = compress_tiles(state, image, TileChoice::base);
    if (result != TileLoopResult::done) return allocation_failure();
    // The archive's payload length field has 32 bits.
    if (state.payload_size > UINT32_MAX) return status_error(ErrorCode::image_too_large, name);
    return status_ok();
}

}  // namespace

TileLoopResult code_tile_planes(CodecState& state) {
    const uint32_t length_limit = 1u << state.length_bits;
    for (int c = 0; c < 3; ++c) {
        const uint32_t n = static_cast<uint32_t>(state.vector_path ? state.plane_length[c] : state.escape_pos[c]);
        // A coded block is shorter than its plane, so checking the plane length covers both.
        if (n >= length_limit) return TileLoopResult::length_overflow;
        const uint8_t* plane = state.byte_planes.data + c * state.plane_stride;
        if (!reserve_payload(state, entropy_compress_bound(n))) return TileLoopResult::out_of_memory;

        uint8_t* destination = state.payload.data + state.payload_size;
        const size_t free_room = state.payload_capacity - state.payload_size;
        const uint32_t capacity = static_cast<uint32_t>(std::min<size_t>(free_room, UINT32_MAX));
        const uint32_t r = entropy_compress(destination, capacity, plane, n);

        if (!entropy_is_error(r) && r >= 2) {
            // Coded plane: the block is already in place.
            state.side.put_bits16(0, 1);
            state.side.put_bits(r, state.length_bits);
            state.payload_size += r;
        } else if (r == 1) {
            // Run plane: one value, n times.
            state.side.put_bits16(1, 1);
            state.side.put_bits16(0, 1);
            state.side.put_bits16(plane[0], 8);
            state.side.put_bits(n, state.length_bits);
        } else {
            // Stored plane (also the safe answer to an error, which the room offered rules out).
            state.side.put_bits16(1, 1);
            state.side.put_bits16(1, 1);
            state.side.put_bits(n, state.length_bits);
            std::memcpy(destination, plane, n);
            state.payload_size += n;
        }
    }
    return TileLoopResult::done;
}

TileLoopResult compress_tiles(CodecState& state, const Image& image, TileChoice choice) {
    const uint32_t width = static_cast<uint32_t>(image.width);
    const uint32_t height = static_cast<uint32_t>(image.height);
    state.tile_width = choice == TileChoice::base ? TILE_BASE_WIDTH : choose_tile_size(width, TILE_BASE_WIDTH);
    state.tile_height = choice == TileChoice::base ? TILE_BASE_HEIGHT : choose_tile_size(height, TILE_BASE_HEIGHT);
    state.length_bits = length_bits_for_tile(state.tile_width, state.tile_height);
    state.side.reset();
    state.payload_size = 0;

    for (uint32_t y = 0; y < height;) {
        const uint32_t th = std::min(state.tile_height, height - y);
        for (uint32_t x = 0; x < width;) {
            const uint32_t tw = std::min(state.tile_width, width - x);
            reset_tile(state, tw * th);
            fit_tile(state, x, y, tw, th);
            residual_pass(state, x, y, tw, th);
            const TileLoopResult result = code_tile_planes(state);
            if (result != TileLoopResult::done) return result;
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 3; ++k)
                    state.side.put_bits16(static_cast<uint32_t>(state.weights[c][k] + WEIGHT_FIELD_OFFSET), WEIGHT_FIELD_BITS);
            x += tw;
        }
        y += th;
    }
    state.side.flush();
    return TileLoopResult::done;
}

Status image_compress_memory(const Image& image, std::vector<uint8_t>& archive, const std::string& name) {
    return image_compress_memory(image, archive, name, Options{});
}

Status image_compress_memory(const Image& image, std::vector<uint8_t>& archive, const std::string& name,
                             const Options& options) {
    CodecState state;
    Status status = compress_into_state(state, image, name, options);
    if (!status.ok) return status;
    image_archive_bytes(state, archive);
    return status_ok();
}

Status image_compress(const std::string& archive_path, const std::string& image_path) {
    return image_compress(archive_path, image_path, Options{});
}

Status image_compress(const std::string& archive_path, const std::string& image_path, const Options& options) {
    Image image;
    Status status = read_ppm(image, image_path);
    if (!status.ok) return status;
    CodecState state;
    status = compress_into_state(state, image, image_path, options);
    if (!status.ok) return status;
    return write_image_archive(state, archive_path);
}

}  // namespace tilepress::detail
