// Image-mode decompression: image archive to P6 pixmap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/codec_state.hpp"
#include "image/image.hpp"
#include "status.hpp"

namespace tilepress::detail {

// Restores the pixmap at `image_path` from the archive at `archive_path`. A damaged archive gives
// "Error loading image '<archive_path>'\n" and the pixmap is not created.
[[nodiscard]] Status image_decompress(const std::string& archive_path, const std::string& image_path);

// As image_decompress, from archive bytes in memory into `out` (pixel buffer with the 48 spare
// bytes). A damaged archive gives "Error loading image '<name>'\n".
[[nodiscard]] Status image_decompress_memory(const uint8_t* archive, size_t size, Image& out, const std::string& name);

// The tile loop over a state prepared by the archive reader: rebuilds every tile into `image`.
// `name` fills the message of a damaged archive.
[[nodiscard]] Status decompress_tiles(CodecState& state, Image& image, const std::string& name);

// Restores the three planes of the current tile from the side stream and the payload and unpacks
// them into residuals. Returns false for any inconsistency.
[[nodiscard]] bool decode_tile_planes(CodecState& state);

}  // namespace tilepress::detail
