// Image-mode compression: pictures to image archives, on one thread or many. Each tile is coded
// on its own (it reads only its own pixels and the row and column before it), so workers take
// tiles from a shared counter, each into its own scratch and payload; the records and payloads
// are then put together in tile order, the same bytes for every thread count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "buffer.hpp"
#include "image/image.hpp"
#include "image/image_archive.hpp"
#include "image/plane_coding.hpp"
#include "image/tile_grid.hpp"
#include "image/tile_records.hpp"
#include "predict/simd_dispatch.hpp"
#include "predict/tile_work.hpp"
#include "status.hpp"

namespace tilepress::detail {

using ::tilepress::Options;

// Largest width or height the archive's 16-bit fields can describe.
constexpr int32_t LARGEST_IMAGE_EXTENT = 65535;

// A worker's payload: coded and stored planes appended one after the other.
struct PayloadArena {
    Buffer<uint8_t> bytes;
    size_t size = 0;  // bytes used
};

// Makes at least `room` bytes free after `size`, growing the arena by half or more. False when
// the memory cannot be had.
[[nodiscard]] bool arena_reserve(PayloadArena& arena, size_t room);

enum class TileCodeResult {
    done,
    length_overflow,  // a plane length does not fit length_bits: the run must use 128 x 80 tiles
    out_of_memory,    // the payload could not grow
};

// Codes one tile with the model already in work.model (from fit_tile, or any weights a caller
// wants to try): the residual pass, then the three planes appended to `out`, their records and
// the weights actually used in `record`. The scratch must hold the tile (allocate_tile_work).
// `tables`: the worker's entropy tables (code_plane), or none.
TileCodeResult code_tile(TileWork& work, const PixelRows& pixels, const TileRect& tile, uint8_t length_bits,
                         const SimdKernels& kernels, PayloadArena& out, TileRecord& record,
                         EntropyEncodeCache* tables = nullptr);

// The reference coding of a tile: its own least-squares fit, then code_tile.
TileCodeResult encode_tile(TileWork& work, const PixelRows& pixels, const TileRect& tile, uint8_t length_bits,
                           const SimdKernels& kernels, PayloadArena& out, TileRecord& record,
                           EntropyEncodeCache* tables = nullptr);

// A picture to compress: its rows, its size, and whether READ_SLACK_BYTES may be read after its
// last row (a caller's buffer ends right after it; the pixmap reader's buffers have the slack).
struct PictureSource {
    PixelRows rows;
    uint32_t width = 0;
    uint32_t height = 0;
    bool slack_after_last_row = false;
    // While the picture is still being read: the count of rows read so far (released after the
    // rows are written, notified at each change). A tile is coded once its rows and the row
    // below it are read.
    const std::atomic<uint32_t>* rows_ready = nullptr;
};

// A compressed picture: its grid and the two parts of the archive. The payload is `payload`,
// or, when the workers coded it, the `pieces` of their arenas in tile order (not copied into one
// buffer: the archive writers take them as they are).
struct EncodedImage {
    TileGrid grid;
    Buffer<uint16_t> side_words;
    uint32_t side_size = 0;  // bytes
    Buffer<uint8_t> payload;
    size_t payload_size = 0;  // bytes in all
    std::vector<PayloadArena> arenas;
    std::vector<PayloadPiece> pieces;
};

// Compresses the picture with options.threads workers (0: the CPUs this process may use) at options.effort
// (1: the reference encoder; 2 to 4 search for smaller archives, image/effort_search.hpp; the
// caller has checked its range). "Image too large (error loading '<name>')\n" for an extent over
// 65535 or a payload over 4 GB, "Unable to allocate memory\n".
[[nodiscard]] Status encode_picture(const PictureSource& picture, const Options& options, EncodedImage& out,
                                    const std::string& name);

// The archive of an encoded picture: its parts (pointing into `encoded`), and its bytes.
ArchiveParts encoded_archive_parts(const EncodedImage& encoded);
void encoded_archive_bytes(const EncodedImage& encoded, std::vector<uint8_t>& archive);

// Compresses the pixmap at `image_path` into the archive at `archive_path`. The archive is opened
// only after every tile is coded; a pixmap that cannot be read or is too large leaves it untouched.
[[nodiscard]] Status image_compress(const std::string& archive_path, const std::string& image_path);
[[nodiscard]] Status image_compress(const std::string& archive_path, const std::string& image_path,
                                    const Options& options);

// As image_compress, from an Image in memory (whose pixel buffer has the spare bytes) into
// `archive`. `name` fills the messages, e.g. "Image too large (error loading '<name>')\n".
[[nodiscard]] Status image_compress_memory(const Image& image, std::vector<uint8_t>& archive, const std::string& name);
[[nodiscard]] Status image_compress_memory(const Image& image, std::vector<uint8_t>& archive, const std::string& name,
                                           const Options& options);

}  // namespace tilepress::detail
