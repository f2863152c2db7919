// Image-mode compression: P6 pixmap to image archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/codec_state.hpp"
#include "image/image.hpp"
#include "status.hpp"

namespace tilepress::detail {

using ::tilepress::Options;

// Largest width or height the archive's 16-bit fields can describe.
constexpr int32_t LARGEST_IMAGE_EXTENT = 65535;

// Compresses the pixmap at `image_path` into the archive at `archive_path`. The archive is opened
// only after every tile is coded; a pixmap that cannot be read or is too large leaves it untouched.
[[nodiscard]] Status image_compress(const std::string& archive_path, const std::string& image_path);
// The same with the caller's options: `effort` 1 is the reference encoder, 2 to 4 search for
// smaller archives (image/effort_search.hpp); the caller has checked its range.
[[nodiscard]] Status image_compress(const std::string& archive_path, const std::string& image_path,
                                    const Options& options);

// As image_compress, from an Image in memory (whose pixel buffer has the 48 spare bytes) into
// `archive`. `name` fills the messages, e.g. "Image too large (error loading '<name>')\n".
[[nodiscard]] Status image_compress_memory(const Image& image, std::vector<uint8_t>& archive, const std::string& name);
[[nodiscard]] Status image_compress_memory(const Image& image, std::vector<uint8_t>& archive, const std::string& name,
                                           const Options& options);

// Outcome of the tile loop.
enum class TileLoopResult {
    done,
    length_overflow,  // a plane length does not fit length_bits: the run must use 128 x 80 tiles
    out_of_memory,    // the payload could not grow
};

// Which full tile the loop uses: the one the tile rule chooses, or the 128 x 80 base tile.
enum class TileChoice { by_rule, base };

// The tile loop: sets the tile size and length_bits, then fits, passes and codes every tile into
// the side stream and the payload of `state` (set up by setup_compress for `image`).
TileLoopResult compress_tiles(CodecState& state, const Image& image, TileChoice choice);

// Codes the three planes of the current tile: entropy block, run or stored plane, with its record
// in the side stream.
TileLoopResult code_tile_planes(CodecState& state);

}  // namespace tilepress::detail
