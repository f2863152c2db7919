// Image archive writer and reader.
#include "image/image_archive.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/endian.hpp"
#include "image/large_buffer.hpp"
#include "image/tile_records.hpp"
#include "common/output_file.hpp"

namespace tilepress::detail {

namespace {


// Reserved, width, height, tile width, tile height (low 16 bits each), then S.
void frame_head(const ArchiveParts& parts, uint8_t head[14]) {
    store_le16(head + 0, 0);
    store_le16(head + 2, parts.width & 0xFFFFu);
    store_le16(head + 4, parts.height & 0xFFFFu);
    store_le16(head + 6, parts.tile_width & 0xFFFFu);
    store_le16(head + 8, parts.tile_height & 0xFFFFu);
    store_le32(head + 10, parts.side_size);
}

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
}  // namespace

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
        const uint64_t payload_field_end = 14 + uint64_t{load_le32(bytes.data + 10)} + 4;
        result = read_up_to(f, bytes, size, payload_field_end, file_size);
        if (result == ReadResult::complete) {
            const uint64_t end = payload_field_end + load_le32(bytes.data + payload_field_end - 4);
            result = read_up_to(f, bytes, size, end, file_size);
        }
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (result == ReadResult::no_memory) return allocation_failure();
    if (failed) return status_error(ErrorCode::image_damaged, path);
    return status_ok();
}

Status damaged_archive(const std::string& name) { return status_error(ErrorCode::image_damaged, name); }

void image_archive_bytes(const ArchiveParts& parts, std::vector<uint8_t>& archive) {
    archive.assign(IMAGE_ARCHIVE_FRAME_BYTES + size_t{parts.side_size} + parts.payload_size, 0);
    frame_head(parts, archive.data());
    if (parts.side_size > 0) std::memcpy(archive.data() + 14, parts.side, parts.side_size);
    store_le32(archive.data() + 14 + parts.side_size, parts.payload_size);
    uint8_t* at = archive.data() + 18 + parts.side_size;
    if (parts.pieces != nullptr) {
        for (size_t i = 0; i < parts.piece_count; ++i) {
            if (parts.pieces[i].size > 0) std::memcpy(at, parts.pieces[i].data, parts.pieces[i].size);
            at += parts.pieces[i].size;
        }
    } else if (parts.payload_size > 0) {
        std::memcpy(at, parts.payload, parts.payload_size);
    }
}

Status write_image_archive(const ArchiveParts& parts, const std::string& path) {
    OutputFile output;
    if (!output_open(output, path)) return status_error(ErrorCode::open_failed, path);
    std::FILE* f = output.file;
    uint8_t head[14];
    frame_head(parts, head);
    uint8_t payload_length[4];
    store_le32(payload_length, parts.payload_size);
    bool ok = std::fwrite(head, 1, sizeof head, f) == sizeof head;
    if (ok && parts.side_size > 0) ok = std::fwrite(parts.side, 1, parts.side_size, f) == parts.side_size;
    if (ok) ok = std::fwrite(payload_length, 1, 4, f) == 4;
    if (parts.pieces != nullptr) {
        for (size_t i = 0; ok && i < parts.piece_count; ++i)
            ok = parts.pieces[i].size == 0 || std::fwrite(parts.pieces[i].data, 1, parts.pieces[i].size, f) == parts.pieces[i].size;
    } else if (ok && parts.payload_size > 0) {
        ok = std::fwrite(parts.payload, 1, parts.payload_size, f) == parts.payload_size;
    }
    if (!ok || !output_close(output)) {
        output_discard(output, path);  // no incomplete archive is left under the name
        return status_error(ErrorCode::write_failed, path);
    }
    return status_ok();
}

namespace {

// The frame of an archive: geometry, and where the side stream and the payload lie.
struct Frame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t tile_width = 0;
    uint32_t tile_height = 0;
    const uint8_t* side = nullptr;
    uint32_t side_size = 0;
    const uint8_t* payload = nullptr;
    uint32_t payload_size = 0;
};

// False for a frame cut short.
bool read_frame(const uint8_t* data, size_t size, Frame& frame) {
    if (size < 14) return false;
    frame.width = load_le16(data + 2);
    frame.height = load_le16(data + 4);
    frame.tile_width = load_le16(data + 6);
    frame.tile_height = load_le16(data + 8);
    frame.side_size = load_le32(data + 10);
    if (frame.side_size > size - 14 || size - 14 - frame.side_size < 4) return false;
    frame.side = data + 14;
    frame.payload_size = load_le32(frame.side + frame.side_size);
    frame.payload = frame.side + frame.side_size + 4;
    return frame.payload_size <= size - IMAGE_ARCHIVE_FRAME_BYTES - frame.side_size;
}

// Cheap consistency checks before any large allocation: a picture with pixels has a tile size,
// the side stream holds at least the smallest record of every tile, and the largest (top-left)
// tile's planes are describable as stored planes, whose lengths are at least its pixel count.
bool grid_fits_frame(const Frame& frame, const TileGrid& grid) {
    if (frame.width == 0 || frame.height == 0) return true;
    if (frame.tile_width == 0 || frame.tile_height == 0) return false;
    if (grid.tiles() * SMALLEST_TILE_RECORD_BITS > 8 * static_cast<uint64_t>(frame.side_size)) return false;
    return grid.largest_tile_pixels() < (uint64_t{1} << grid.length_bits);
}

// The side stream as aligned 16-bit words with a zero tail, as the walk reads it.
bool side_words(const Frame& frame, Buffer<uint16_t>& words) {
    if (!words.allocate_zeroed((static_cast<size_t>(frame.side_size) + 4) / 2)) return false;
    if (frame.side_size > 0) std::memcpy(words.data, frame.side, frame.side_size);
    return true;
}

}  // namespace

Status read_image_archive_memory(ArchiveContents& contents, const uint8_t* data, size_t size, const std::string& name) {
    contents = ArchiveContents{};
    Frame frame;
    if (!read_frame(data, size, frame)) return damaged_archive(name);
    const TileGrid grid = make_grid(frame.width, frame.height, frame.tile_width, frame.tile_height);
    if (!grid_fits_frame(frame, grid)) return damaged_archive(name);
    Buffer<uint16_t> words;
    if (!side_words(frame, words)) return allocation_failure();
    if (!walk_tile_records(grid, words.data, frame.side_size / 2, frame.payload_size, &contents.tiles, nullptr))
        return damaged_archive(name);
    if (grid.tiles() > 0 && restore_tiles_ahead(grid) == 0) return status_error(ErrorCode::size_limit, name);
    contents.grid = grid;
    contents.payload = frame.payload;
    contents.payload_size = frame.payload_size;
    return status_ok();
}

Status image_archive_info(const uint8_t* data, size_t size, ImageInfo& info, const std::string& name) {
    info = ImageInfo{};
    Frame frame;
    if (!read_frame(data, size, frame)) return damaged_archive(name);
    info.width = static_cast<int32_t>(frame.width);
    info.height = static_cast<int32_t>(frame.height);
    info.tile_width = frame.tile_width;
    info.tile_height = frame.tile_height;
    info.side_stream_bytes = frame.side_size;
    info.payload_bytes = frame.payload_size;
    if (frame.width == 0 || frame.height == 0) return status_ok();
    const TileGrid grid = make_grid(frame.width, frame.height, frame.tile_width, frame.tile_height);
    if (!grid_fits_frame(frame, grid)) return damaged_archive(name);
    Buffer<uint16_t> words;
    if (!side_words(frame, words)) return allocation_failure();
    ImageInfo counted = info;
    if (!walk_tile_records(grid, words.data, frame.side_size / 2, frame.payload_size, nullptr, &counted))
        return damaged_archive(name);
    // Tiles whose scratch is over what a restore keeps to: refused before the caller reserves
    // the picture.
    if (grid.tiles() > 0 && restore_tiles_ahead(grid) == 0) return status_error(ErrorCode::size_limit, name);
    info = counted;
    return status_ok();
}

}  // namespace tilepress::detail
