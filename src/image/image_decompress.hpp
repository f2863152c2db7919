// Image-mode decompression: image archives to pictures, on one thread or many. A tile's planes
// decode from its own payload bytes alone, but its pixels are rebuilt from the row above and the
// column to its left, which belong to the tiles above and to the left. With several workers the
// pixels are rebuilt as a wavefront: each worker takes a row of tiles and follows the row above a
// few tiles behind, decoding the planes of the next tiles while the tile above is finished, so no
// worker waits for a whole row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/image.hpp"
#include "image/image_archive.hpp"
#include "predict/tile_work.hpp"
#include "common/status.hpp"
#include "tilepress/tilepress.h"

namespace tilepress::detail {

// Rebuilds every tile of `contents` (from read_image_archive_memory) into `out`, which must hold
// the grid's width x height pixels, with `threads` workers (0: the CPUs this process may use). `name` fills
// the message of a damaged archive.
[[nodiscard]] Status decode_picture(const ArchiveContents& contents, const PixelRowsOut& out, unsigned threads,
                                    const std::string& name);

// As decode_picture, handing the rows to `sink` as they are rebuilt, from a window of a few rows
// of tiles per worker (the rows above a damaged tile may have gone to the sink when the damage
// is found). A sink that fails gives `sink_error` with `name`.
[[nodiscard]] Status decode_picture_rows(const ArchiveContents& contents, const RowSink& sink, unsigned threads,
                                         const std::string& name, ErrorCode sink_error = ErrorCode::write_failed);

// Restores the pixmap at `image_path` from the archive at `archive_path`. A damaged archive gives
// "Error loading image '<archive_path>'\n" and the pixmap is not created.
[[nodiscard]] Status image_decompress(const std::string& archive_path, const std::string& image_path,
                                      unsigned threads = 1);

// As image_decompress, from archive bytes in memory into `out` (pixel buffer with the spare
// bytes). A damaged archive gives "Error loading image '<name>'\n".
[[nodiscard]] Status image_decompress_memory(const uint8_t* archive, size_t size, Image& out, const std::string& name,
                                             unsigned threads = 1);

}  // namespace tilepress::detail
