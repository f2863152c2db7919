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

#include "image/codec_state.hpp"
#include "status.hpp"

namespace tilepress::detail {

using ::tilepress::ImageInfo;

constexpr size_t IMAGE_ARCHIVE_FRAME_BYTES = 18;

// Side-stream bits of the smallest possible tile record: three coded-plane records with 15-bit
// lengths and nine 13-bit weights.
constexpr uint64_t SMALLEST_TILE_RECORD_BITS = 3 * (1 + 15) + 9 * 13;

// "Error loading image '<name>'\n": the answer to any damaged or foreign archive.
[[nodiscard]] Status damaged_archive(const std::string& name);

// Writes the archive of a finished compression run. "Unable to open file '<path>'\n" when the file
// cannot be created, "Unable to write file '<path>'\n" when a write or the close fails.
[[nodiscard]] Status write_image_archive(const CodecState& state, const std::string& path);

// The same bytes, in memory.
void image_archive_bytes(const CodecState& state, std::vector<uint8_t>& archive);

// Reads an archive into a fresh state and prepares it for the decompression tile loop: geometry,
// side stream and payload copied in, plane buffers sized for the grid's largest tile. A short file,
// a zero tile size with a non-empty image, or a grid the side stream cannot describe gives
// "Error loading image '<path>'\n"; an unopenable file "Unable to open file '<path>'\n".
[[nodiscard]] Status read_image_archive(CodecState& state, const std::string& path);

// As read_image_archive, from bytes in memory; `name` fills the messages.
[[nodiscard]] Status read_image_archive_memory(CodecState& state, const uint8_t* data, size_t size,
                                               const std::string& name);

// Geometry, plane counts and sizes of the archive at `data`, from its header and one walk of the
// side stream (no plane is decoded). "Error loading image '<name>'\n" for anything the decoder
// would refuse before decoding a plane.
[[nodiscard]] Status image_archive_info(const uint8_t* data, size_t size, ImageInfo& info, const std::string& name);

}  // namespace tilepress::detail
