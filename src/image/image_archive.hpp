// Image archive file: an 18-byte frame around the side stream and the payload.
//
//   offset  size  field
//   0       2     reserved (written 0, ignored)
//   2       2     width            4  2  height
//   6       2     tile width       8  2  tile height
//   10      4     S, side stream bytes (even)
//   14      S     side stream: 16-bit little-endian words
//   14+S    4     P, payload bytes
//   18+S    P     payload: coded and stored planes in side-stream order
// All fields little-endian; bytes after the payload are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/buffer.hpp"
#include "image/tile_grid.hpp"
#include "image/tile_records.hpp"
#include "common/status.hpp"

namespace tilepress::detail {

using ::tilepress::ImageInfo;

constexpr size_t IMAGE_ARCHIVE_FRAME_BYTES = 18;

// The largest archive there is: the frame bytes and two streams of 32-bit sizes. A frame that
// claims a larger image archive is damaged, whatever follows.
constexpr uint64_t MAX_IMAGE_ARCHIVE_BYTES = IMAGE_ARCHIVE_FRAME_BYTES + 2 * uint64_t{UINT32_MAX};

// A run of payload bytes.
struct PayloadPiece {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// The parts of an archive as the encoder made them. The payload is `payload`, or, when `pieces`
// is set, its `piece_count` pieces one after the other (payload_size bytes in all).
struct ArchiveParts {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t tile_width = 0;
    uint32_t tile_height = 0;
    const uint8_t* side = nullptr;  // side stream bytes (little-endian words)
    uint32_t side_size = 0;
    const uint8_t* payload = nullptr;
    uint32_t payload_size = 0;
    const PayloadPiece* pieces = nullptr;
    size_t piece_count = 0;
};

// What the decoder needs of an archive, checked before a plane is decoded: the grid, every
// tile's record and payload offset, and the payload itself (pointing into the archive's bytes,
// which must outlive the record).
struct ArchiveContents {
    TileGrid grid;
    std::vector<TilePlacement> tiles;  // in grid order
    const uint8_t* payload = nullptr;
    size_t payload_size = 0;
};

// "Error loading image '<name>'\n": the answer to any damaged or foreign archive.
[[nodiscard]] Status damaged_archive(const std::string& name);

// Writes the archive. "Unable to open file '<path>'\n" when the file cannot be created,
// "Unable to write file '<path>'\n" when a write or the close fails (the incomplete file is removed).
[[nodiscard]] Status write_image_archive(const ArchiveParts& parts, const std::string& path);

// The same bytes, in memory.
void image_archive_bytes(const ArchiveParts& parts, std::vector<uint8_t>& archive);

// Reads the 18 + S + P bytes that the header of the archive at `path` declares, and no more, into
// `bytes` (`size` of them held). "Unable to open file '<path>'\n" when it cannot be opened, "Error
// loading image '<path>'\n" on a read error; a short file is returned short for the reader to refuse.
[[nodiscard]] Status read_archive_file(const std::string& path, Buffer<uint8_t>& bytes, size_t& size);

// Checks the archive at `data` and walks its side stream: geometry, records and payload offsets.
// A short or damaged archive, a zero tile size with a non-empty image, or a grid the side stream
// cannot describe gives "Error loading image '<name>'\n".
[[nodiscard]] Status read_image_archive_memory(ArchiveContents& contents, const uint8_t* data, size_t size,
                                               const std::string& name);

// Geometry, plane counts and sizes of the archive at `data`, from its header and one walk of the
// side stream (no plane is decoded). "Error loading image '<name>'\n" for anything the decoder
// would refuse before decoding a plane.
[[nodiscard]] Status image_archive_info(const uint8_t* data, size_t size, ImageInfo& info, const std::string& name);

}  // namespace tilepress::detail
