// Image-mode compression: pictures to image archives, on one thread or many, through the
// tile-row loop (image/tile_row_loop.hpp) with the reference fit or the search as its chooser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/buffer.hpp"
#include "image/image.hpp"
#include "image/image_archive.hpp"
#include "image/plane_coding.hpp"
#include "image/tile_grid.hpp"
#include "image/tile_records.hpp"
#include "image/tile_row_loop.hpp"
#include "predict/simd_dispatch.hpp"
#include "predict/tile_work.hpp"
#include "common/status.hpp"

namespace tilepress::detail {

using ::tilepress::Options;

// Largest width or height the archive's 16-bit fields can describe.
constexpr int32_t LARGEST_IMAGE_EXTENT = 65535;

// Codes one tile with the model already in work.model (from fit_tile, or any weights a caller
// wants to try): the residual pass, then the three planes written at `destination` (room for
// tile_payload_bound of the tile; `used` gets their bytes), their records and the weights
// actually used in `record`. The scratch must hold the tile (allocate_tile_work).
// `tables`: the worker's entropy tables (code_plane), or none.
TileCodeResult code_tile(TileWork& work, const PixelRows& pixels, const TileRect& tile, uint8_t length_bits,
                         const SimdKernels& kernels, uint8_t* destination, size_t capacity, TileRecord& record,
                         size_t& used, EntropyEncodeCache* tables = nullptr);

// The reference coding of a tile: its own least-squares fit, then code_tile.
TileCodeResult encode_tile(TileWork& work, const PixelRows& pixels, const TileRect& tile, uint8_t length_bits,
                           const SimdKernels& kernels, uint8_t* destination, size_t capacity, TileRecord& record,
                           size_t& used, EntropyEncodeCache* tables = nullptr);

// A picture to compress: its size, and its rows in place (with whether READ_SLACK_BYTES may be
// read after its last row: a caller's buffer ends right after it, the pixmap reader's buffers
// have the slack), or a row source that hands them over in order.
struct PictureSource {
    PixelRows rows;
    uint32_t width = 0;
    uint32_t height = 0;
    bool slack_after_last_row = false;
    const RowSource* source = nullptr;  // when set, `rows` is not used
    // The failure when the source stops early, with the picture's name.
    ErrorCode source_error = ErrorCode::image_damaged;
};

// Compresses the picture with options.threads workers (0: the CPUs this process may use) at options.effort
// (1: the reference encoder; 2 to 4 search for smaller archives, image/effort_search.hpp; the
// caller has checked its range). "Image too large (error loading '<name>')\n" for an extent over
// 65535 or a payload over 4 GB, "Unable to allocate memory\n".
[[nodiscard]] Status encode_picture(const PictureSource& picture, const Options& options, EncodedImage& out,
                                    const std::string& name);

// Compresses the pixmap at `image_path` into the archive at `archive_path`. The archive is opened
// only after every tile is coded; a pixmap that cannot be read or is too large leaves it untouched.
// Without Options (in both calls): one thread and the reference encoder, effort 1.
[[nodiscard]] Status image_compress(const std::string& archive_path, const std::string& image_path);
[[nodiscard]] Status image_compress(const std::string& archive_path, const std::string& image_path,
                                    const Options& options);

// As image_compress, from an Image in memory (whose pixel buffer has the spare bytes) into
// `archive`. `name` fills the messages, e.g. "Image too large (error loading '<name>')\n".
[[nodiscard]] Status image_compress_memory(const Image& image, std::vector<uint8_t>& archive, const std::string& name);
[[nodiscard]] Status image_compress_memory(const Image& image, std::vector<uint8_t>& archive, const std::string& name,
                                           const Options& options);

}  // namespace tilepress::detail
