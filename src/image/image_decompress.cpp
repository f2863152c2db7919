// Image decompression driver: plane records, residuals, pixels, and the output pixmap.
#include "image/image_decompress.hpp"

#include <algorithm>
#include <cstring>

#include "entropy/entropy.hpp"
#include "image/image_archive.hpp"
#include "image/large_buffer.hpp"
#include "image/ppm.hpp"
#include "predict/predictors.hpp"
#include "predict/residual_symbols.hpp"

namespace tilepress::detail {

namespace {

constexpr int32_t WEIGHT_FIELD_OFFSET = 4096;
constexpr uint32_t WEIGHT_FIELD_BITS = 13;

}  // namespace

bool decode_tile_planes(CodecState& state) {
    BitReader16& side = state.side_reader;
    const uint32_t n = static_cast<uint32_t>(state.escape_pos[0]);
    const uint32_t room = static_cast<uint32_t>(state.plane_stride);  // 2n: a plane's largest size
    for (int c = 0; c < 3; ++c) {
        uint8_t* plane = state.byte_planes.data + c * state.plane_stride;
        const size_t payload_left = state.payload_end - state.payload_size;
        const uint8_t* source = state.payload.data + state.payload_size;
        uint32_t length = 0;
        if (side.get_bits16(1) == 0) {
            // Coded plane: an entropy block of L payload bytes.
            const uint32_t block = side.get_bits(state.length_bits);
            if (side.overrun || block > payload_left) return false;
            const uint32_t decoded = entropy_decompress(plane, room, source, block);
            if (entropy_is_error(decoded)) return false;
            state.payload_size += block;
            length = decoded;
        } else if (side.get_bits16(1) == 1) {
            // Stored plane: N payload bytes as they are.
            length = side.get_bits(state.length_bits);
            if (side.overrun || length > room || length > payload_left) return false;
            std::memcpy(plane, source, length);
            state.payload_size += length;
        } else {
            // Run plane: N bytes of one value.
            const uint32_t value = side.get_bits16(8);
            length = side.get_bits(state.length_bits);
            if (side.overrun || length > room) return false;
            std::memset(plane, static_cast<int>(value), length);
        }
        if (length < n) return false;  // every pixel needs its byte
        state.plane_length[c] = static_cast<int32_t>(length);
        if (!unpack_plane(state, c)) return false;
    }
    return true;
}

Status decompress_tiles(CodecState& state, Image& image, const std::string& name) {
    const uint32_t width = static_cast<uint32_t>(state.width);
    const uint32_t height = static_cast<uint32_t>(state.height);
    state.length_bits = length_bits_for_tile(state.tile_width, state.tile_height);
    state.side_reader.attach(state.side_reader.first_word,
                             static_cast<uint32_t>(state.side_reader.end_word - state.side_reader.first_word));
    state.payload_size = 0;
    for (int c = 0; c < 3; ++c) state.plane_pos[c] = 0;

    size_t pixel_count = 0;
    size_t bytes = 0;
    if (!checked_mul(width, height, pixel_count) || !checked_add(pixel_count, IMAGE_SPARE_PIXELS, pixel_count) ||
        !checked_mul(pixel_count, 3, bytes) || !allocate_large(state.out_pixels, bytes))
        return allocation_failure();

    // A picture without pixels has no tiles; its tile size may be 0, which would never advance y.
    for (uint32_t y = 0; width > 0 && y < height;) {
        const uint32_t th = std::min(state.tile_height, height - y);
        for (uint32_t x = 0; x < width;) {
            const uint32_t tw = std::min(state.tile_width, width - x);
            reset_tile(state, tw * th);
            if (!decode_tile_planes(state)) return damaged_archive(name);
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 3; ++k)
                    state.weights[c][k] =
                        static_cast<int16_t>(static_cast<int32_t>(state.side_reader.get_bits16(WEIGHT_FIELD_BITS)) - WEIGHT_FIELD_OFFSET);
            if (state.side_reader.overrun) return damaged_archive(name);
            decode_tile(state, x, y, tw, th);
            x += tw;
        }
        y += th;
    }
    image.width = state.width;
    image.height = state.height;
    image.pixels = std::move(state.out_pixels);
    return status_ok();
}

Status image_decompress_memory(const uint8_t* archive, size_t size, Image& out, const std::string& name) {
    out = Image{};
    CodecState state;
    Status status = read_image_archive_memory(state, archive, size, name);
    if (!status.ok) return status;
    return decompress_tiles(state, out, name);
}

Status image_decompress(const std::string& archive_path, const std::string& image_path) {
    CodecState state;
    Status status = read_image_archive(state, archive_path);
    if (!status.ok) return status;
    Image image;
    status = decompress_tiles(state, image, archive_path);
    if (!status.ok) return status;
    return write_ppm(image, image_path);
}

}  // namespace tilepress::detail
