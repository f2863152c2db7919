// Binary portable pixmap (P6, maxval 255) reader and writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "image/image.hpp"
#include "common/status.hpp"

namespace tilepress::detail {

// Loads the pixmap at `path` into `image` (pixels sized 3 x (width x height + 16)). On failure
// returns the one-line message of the failure ("Unable to open file '<path>'\n", "Invalid image
// format (must be 'P6')\n", ...) and leaves `image` empty.
[[nodiscard]] Status read_ppm(Image& image, const std::string& path);

// As read_ppm, from an open stream. `path` only fills the messages. `known_size` is the stream's
// total length in bytes when it is known (-1 otherwise): a header that declares more rows than the
// data can hold is then refused before the pixel buffer is allocated.
[[nodiscard]] Status read_ppm_stream(Image& image, std::FILE* stream, const std::string& path, int64_t known_size);

// The parts of read_ppm_stream, for a reader that hands rows on while it reads: the header
// (with every check and message of read_ppm_stream before the rows) and the pixel buffer
// allocated (unless `allocate_pixels` is false: a streaming reader reads the rows into buffers of
// its own), then rows `first_row` to `first_row + rows - 1` read into it (false when the stream
// ends or fails first: "Error loading image '<path>'\n" for the caller).
[[nodiscard]] Status read_ppm_head(Image& image, std::FILE* stream, const std::string& path, int64_t known_size,
                                   bool allocate_pixels = true);
[[nodiscard]] bool read_ppm_rows(Image& image, std::FILE* stream, uint32_t first_row, uint32_t rows);

// Opens the pixmap at `path` for reading ("Unable to open file '<path>'\n"); `known_size` is its
// size when it is a plain file, else -1.
[[nodiscard]] Status open_ppm(std::FILE*& file, int64_t& known_size, const std::string& path);

// As read_ppm, from bytes in memory.
[[nodiscard]] Status read_ppm_memory(Image& image, const uint8_t* data, size_t size, const std::string& path);

// Writes `image` to `path` as "P6\n<w> <h>\n255\n" followed by the rows. Every write and the
// close are checked: "Unable to open file '<path>'\n" or "Unable to write file '<path>'\n".
[[nodiscard]] Status write_ppm(const Image& image, const std::string& path);

}  // namespace tilepress::detail
