// Image archive writer and reader.
#include "image/image_archive.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "image/large_buffer.hpp"
#include "output_file.hpp"

namespace tilepress::detail {

namespace {


void put_u16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void put_u32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_u16(const uint8_t* at) { return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8); }

uint32_t get_u32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
           (static_cast<uint32_t>(at[3]) << 24);
}

// Reserved, width, height, tile width, tile height (low 16 bits each), then S.
void frame_head(const CodecState& state, uint8_t head[14]) {
    put_u16(head + 0, 0);
    put_u16(head + 2, static_cast<uint32_t>(state.width) & 0xFFFFu);
    put_u16(head + 4, static_cast<uint32_t>(state.height) & 0xFFFFu);
    put_u16(head + 6, state.tile_width & 0xFFFFu);
    put_u16(head + 8, state.tile_height & 0xFFFFu);
    put_u32(head + 10, state.side.byte_size());
}

// The side stream as bytes: its words are stored little-endian in the buffer already.
const uint8_t* side_bytes(const CodecState& state) { return reinterpret_cast<const uint8_t*>(state.side.first_word); }

enum class ReadResult { complete, short_file, no_memory };

// Reads into `bytes` from `size` on until `end`, growing the buffer only as far as the data goes,
// so a header that declares gigabytes reserves them only if the file holds them. `size` counts
// the bytes held; `file_size` (0 when unknown) lets a regular file be read into one buffer.
ReadResult read_up_to(std::FILE* f, Buffer<uint8_t>& bytes, size_t& size, uint64_t end, uint64_t file_size) {
    if (end > SIZE_MAX) return ReadResult::no_memory;
    while (size < end) {
        if (size == bytes.count) {
            uint64_t grown = std::max<uint64_t>({2 * uint64_t{bytes.count}, uint64_t{1} << 16, file_size});
            if (grown > end) grown = end;
            Buffer<uint8_t> larger;
            if (!allocate_large(larger, static_cast<size_t>(grown))) return ReadResult::no_memory;
            if (size > 0) std::memcpy(larger.data, bytes.data, size);
            bytes = std::move(larger);
        }
        const size_t got = std::fread(bytes.data + size, 1, bytes.count - size, f);
        if (got == 0) return ReadResult::short_file;
        size += got;
    }
    return ReadResult::complete;
}

// The 18 + S + P bytes of the archive at `path` that its header declares, and no more: what
// follows the payload is ignored anyway, and an endless input (a device, a pipe) ends there. A
// file that ends sooner is returned short, for the archive reader to refuse.
Status read_archive_file(const std::string& path, Buffer<uint8_t>& bytes, size_t& size) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return status_error(ErrorCode::open_failed, path);
    size = 0;
    uint64_t file_size = 0;
    struct stat info {};
    if (fstat(fileno(f), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        file_size = static_cast<uint64_t>(info.st_size);
    ReadResult result = read_up_to(f, bytes, size, 14, file_size);
    if (result == ReadResult::complete) {
        const uint64_t payload_field_end = 14 + uint64_t{get_u32(bytes.data + 10)} + 4;
        result = read_up_to(f, bytes, size, payload_field_end, file_size);
        if (result == ReadResult::complete) {
            const uint64_t end = payload_field_end + get_u32(bytes.data + payload_field_end - 4);
            result = read_up_to(f, bytes, size, end, file_size);
        }
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (result == ReadResult::no_memory) return allocation_failure();
    if (failed) return status_error(ErrorCode::image_damaged, path);
    return status_ok();
}
}  // namespace

Status damaged_archive(const std::string& name) { return status_error(ErrorCode::image_damaged, name); }

void image_archive_bytes(const CodecState& state, std::vector<uint8_t>& archive) {
    const uint32_t side_size = state.side.byte_size();
    const size_t payload_size = state.payload_size;
    archive.assign(IMAGE_ARCHIVE_FRAME_BYTES + side_size + payload_size, 0);
    frame_head(state, archive.data());
    if (side_size > 0) std::memcpy(archive.data() + 14, side_bytes(state), side_size);
    put_u32(archive.data() + 14 + side_size, static_cast<uint32_t>(payload_size));
    if (payload_size > 0) std::memcpy(archive.data() + 18 + side_size, state.payload.data, payload_size);
}

Status write_image_archive(const CodecState& state, const std::string& path) {
    OutputFile output;
    if (!output_open(output, path)) return status_error(ErrorCode::open_failed, path);
    std::FILE* f = output.file;
    uint8_t head[14];
    frame_head(state, head);
    const uint32_t side_size = state.side.byte_size();
    uint8_t payload_length[4];
    put_u32(payload_length, static_cast<uint32_t>(state.payload_size));
    bool ok = std::fwrite(head, 1, sizeof head, f) == sizeof head;
    if (ok && side_size > 0) ok = std::fwrite(side_bytes(state), 1, side_size, f) == side_size;
    if (ok) ok = std::fwrite(payload_length, 1, 4, f) == 4;
    if (ok && state.payload_size > 0) ok = std::fwrite(state.payload.data, 1, state.payload_size, f) == state.payload_size;
    if (!ok || !output_close(output)) {
        output_discard(output, path);  // no incomplete archive is left under the name
        return status_error(ErrorCode::write_failed, path);
    }
    return status_ok();
}

namespace {

// Walks the records of every tile of the grid over the side stream without decoding a plane: the
// record grammar, the lengths a tile of n pixels allows (run and stored planes hold n to 2n bytes)
// and the payload each record takes (a coded plane at least 3 bytes: no shorter entropy block
// decodes). The tile count is already bounded by the side stream's size, so this is one cheap pass,
// and a side stream that cannot describe the grid fails before the picture's buffers are reserved.
// Everything refused here would also be refused by the tile loop.
bool records_fit_grid(const CodecState& state, const uint16_t* side_words_at, uint32_t side_words, size_t payload_size,
                      ImageInfo* info = nullptr) {
    constexpr size_t SMALLEST_BLOCK = 3;
    const uint32_t width = static_cast<uint32_t>(state.width);
    const uint32_t height = static_cast<uint32_t>(state.height);
    const uint8_t length_bits = length_bits_for_tile(state.tile_width, state.tile_height);
    BitReader16 reader;
    reader.attach(side_words_at, side_words);
    size_t payload_left = payload_size;
    for (uint32_t y = 0; y < height; y += std::min(state.tile_height, height - y)) {
        const uint32_t th = std::min(state.tile_height, height - y);
        for (uint32_t x = 0; x < width; x += std::min(state.tile_width, width - x)) {
            const uint64_t n = static_cast<uint64_t>(std::min(state.tile_width, width - x)) * th;
            for (int c = 0; c < 3; ++c) {
                if (reader.get_bits16(1) == 0) {
                    const uint32_t block = reader.get_bits(length_bits);
                    if (block < SMALLEST_BLOCK || block > payload_left) return false;
                    payload_left -= block;
                    if (info != nullptr) ++info->coded_planes;
                    continue;
                }
                const bool stored = reader.get_bits16(1) == 1;
                if (!stored) reader.get_bits16(8);  // the run's value
                const uint32_t length = reader.get_bits(length_bits);
                if (length < n || length > PLANE_ROOM_PER_PIXEL * n || (stored && length > payload_left)) return false;
                if (stored) payload_left -= length;
                if (info != nullptr) ++(stored ? info->stored_planes : info->run_planes);
            }
            for (int c = 0; c < 3; ++c) {
                bool delta = true;
                for (int k = 0; k < 3; ++k) delta &= reader.get_bits16(13) == 0;  // any value is accepted
                if (info != nullptr && delta) ++info->delta_channels;
            }
            if (reader.overrun) return false;
            if (info != nullptr) ++info->tiles;
        }
    }
    return true;
}

}  // namespace

Status read_image_archive_memory(CodecState& state, const uint8_t* data, size_t size, const std::string& name) {
    state = CodecState{};
    if (size < 14) return damaged_archive(name);
    state.width = static_cast<int32_t>(get_u16(data + 2));
    state.height = static_cast<int32_t>(get_u16(data + 4));
    state.tile_width = get_u16(data + 6);
    state.tile_height = get_u16(data + 8);
    const uint32_t side_size = get_u32(data + 10);
    if (side_size > size - 14 || size - 14 - side_size < 4) return damaged_archive(name);
    const uint8_t* side = data + 14;
    const uint32_t payload_size = get_u32(side + side_size);
    const uint8_t* payload = side + side_size + 4;
    if (payload_size > size - IMAGE_ARCHIVE_FRAME_BYTES - side_size) return damaged_archive(name);

    const uint32_t width = static_cast<uint32_t>(state.width);
    const uint32_t height = static_cast<uint32_t>(state.height);
    const bool has_tiles = width > 0 && height > 0;
    if (has_tiles && (state.tile_width == 0 || state.tile_height == 0)) return damaged_archive(name);

    uint64_t largest_tile = 0;
    if (has_tiles) {
        // Cheap consistency checks before any large allocation: the side stream must hold at least
        // the smallest record of every tile, and the largest (top-left) tile's planes must be
        // describable as stored planes, whose lengths are at least the tile's pixel count.
        const uint64_t tiles = tile_count(width, state.tile_width) * tile_count(height, state.tile_height);
        if (tiles * SMALLEST_TILE_RECORD_BITS > 8 * static_cast<uint64_t>(side_size)) return damaged_archive(name);
        largest_tile = static_cast<uint64_t>(std::min(state.tile_width, width)) * std::min(state.tile_height, height);
        const uint8_t length_bits = length_bits_for_tile(state.tile_width, state.tile_height);
        if (largest_tile >= (uint64_t{1} << length_bits)) return damaged_archive(name);
    }

    // The side buffer: S + 4 bytes rounded down to whole words (the tail stays zero).
    if (!state.side_buffer.allocate_zeroed((static_cast<size_t>(side_size) + 4) / 2)) return allocation_failure();
    if (side_size > 0) std::memcpy(state.side_buffer.data, side, side_size);
    if (!state.payload.allocate_zeroed(static_cast<size_t>(payload_size) + 4)) return allocation_failure();
    if (payload_size > 0) std::memcpy(state.payload.data, payload, payload_size);
    state.payload_end = payload_size;

    if (has_tiles && !records_fit_grid(state, state.side_buffer.data, side_size / 2, payload_size)) return damaged_archive(name);

    state.row_stride = 3 * state.width;
    if (!allocate_planes(state, std::max<uint64_t>(largest_tile, 1))) return allocation_failure();
    for (int c = 0; c < 3; ++c) state.plane_pos[c] = 0;
    state.side_reader.attach(state.side_buffer.data, side_size / 2);
    state.payload_size = 0;
    return status_ok();
}

Status image_archive_info(const uint8_t* data, size_t size, ImageInfo& info, const std::string& name) {
    info = ImageInfo{};
    CodecState state;
    if (size < 14) return damaged_archive(name);
    state.width = static_cast<int32_t>(get_u16(data + 2));
    state.height = static_cast<int32_t>(get_u16(data + 4));
    state.tile_width = get_u16(data + 6);
    state.tile_height = get_u16(data + 8);
    const uint32_t side_size = get_u32(data + 10);
    if (side_size > size - 14 || size - 14 - side_size < 4) return damaged_archive(name);
    const uint32_t payload_size = get_u32(data + 14 + side_size);
    if (payload_size > size - IMAGE_ARCHIVE_FRAME_BYTES - side_size) return damaged_archive(name);
    const uint32_t width = static_cast<uint32_t>(state.width);
    const uint32_t height = static_cast<uint32_t>(state.height);
    info.width = state.width;
    info.height = state.height;
    info.tile_width = state.tile_width;
    info.tile_height = state.tile_height;
    info.side_stream_bytes = side_size;
    info.payload_bytes = payload_size;
    if (width == 0 || height == 0) return status_ok();
    if (state.tile_width == 0 || state.tile_height == 0) return damaged_archive(name);
    const uint64_t tiles = tile_count(width, state.tile_width) * tile_count(height, state.tile_height);
    if (tiles * SMALLEST_TILE_RECORD_BITS > 8 * static_cast<uint64_t>(side_size)) return damaged_archive(name);
    const uint64_t largest_tile = static_cast<uint64_t>(std::min(state.tile_width, width)) * std::min(state.tile_height, height);
    if (largest_tile >= (uint64_t{1} << length_bits_for_tile(state.tile_width, state.tile_height)))
        return damaged_archive(name);
    // The side stream as aligned 16-bit words with a zero tail, as the decoder reads it.
    Buffer<uint16_t> words;
    if (!words.allocate_zeroed((static_cast<size_t>(side_size) + 4) / 2)) return allocation_failure();
    if (side_size > 0) std::memcpy(words.data, data + 14, side_size);
    ImageInfo counted = info;
    if (!records_fit_grid(state, words.data, side_size / 2, payload_size, &counted)) return damaged_archive(name);
    info = counted;
    return status_ok();
}

Status read_image_archive(CodecState& state, const std::string& path) {
    Buffer<uint8_t> bytes;
    size_t size = 0;
    Status status = read_archive_file(path, bytes, size);
    if (!status.ok) return status;
    return read_image_archive_memory(state, bytes.data, size, path);
}

}  // namespace tilepress::detail
