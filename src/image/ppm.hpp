// Binary portable pixmap (P6, maxval 255) reader and writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "image/image.hpp"
#include "status.hpp"

namespace tilepress::detail {

// Loads the pixmap at `path` into `image` (pixels sized 3 x (width x height + 16)). On failure
// returns the one-line message of the failure ("Unable to open file '<path>'\n", "Invalid image
// format (must be 'P6')\n", ...) and leaves `image` empty.
[[nodiscard]] Status read_ppm(Image& image, const std::string& path);

// As read_ppm, from an open stream. `path` only fills the messages. `known_size` is the stream's
// total length in bytes when it is known (-1 otherwise): a header that declares more rows than the
// data can hold is then refused before the pixel buffer is allocated.
[[nodiscard]] Status read_ppm_stream(Image& image, std::FILE* stream, const std::string& path, int64_t known_size);

// As read_ppm, from bytes in memory.
[[nodiscard]] Status read_ppm_memory(Image& image, const uint8_t* data, size_t size, const std::string& path);

// Writes `image` to `path` as "P6\n<w> <h>\n255\n" followed by the rows. Every write and the
// close are checked: "Unable to open file '<path>'\n" or "Unable to write file '<path>'\n".
[[nodiscard]] Status write_ppm(const Image& image, const std::string& path);

}  // namespace tilepress::detail
