// Image-mode decompression: image archives to pictures, on one thread or many. A tile's planes
// decode from its own payload bytes alone, but its pixels are rebuilt from the row above and the
// column to its left, which belong to the tiles above and to the left. With several workers the
// the pixels are rebuilt as a wavefront: each worker takes a row of tiles and follows the row above
// it one tile behind, decoding a tile's planes while the tile above is finished, so no worker
// waits for a whole row. Into a pixmap file the planes are first all decoded (tiles from a shared
// counter in any order), so that a damaged archive is refused before the file is opened; then the
// rows are rebuilt the same way and written as they are finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "image/image_archive.hpp"
#include "predict/tile_work.hpp"
#include "status.hpp"

namespace tilepress::detail {

// Rebuilds every tile of `contents` (from read_image_archive_memory) into `out`, which must hold
// the grid's width x height pixels, with `threads` workers (0: every online core). `name` fills
// the message of a damaged archive.
[[nodiscard]] Status decode_picture(const ArchiveContents& contents, const PixelRowsOut& out, unsigned threads,
                                    const std::string& name);

// Every tile's decoded planes, from the first pass of the pixmap-file decoder.
struct DecodedPlanes {
    Buffer<uint8_t> bytes;          // per tile in grid order: room for its three planes of 2n bytes
    std::vector<uint32_t> lengths;  // per tile three plane lengths
};

// The first pass: decodes every tile's planes with `threads` workers and checks that they
// unpack. "Error loading image '<name>'\n" for a plane that does not decode or unpack, "Unable to
// allocate memory\n".
[[nodiscard]] Status decode_planes(const ArchiveContents& contents, unsigned threads, DecodedPlanes& out,
                                   const std::string& name);

// Receives the rows of the picture as they are finished, top to bottom: write(context, first row,
// row count) returns false when it fails (the rebuilding still completes).
struct RowSink {
    bool (*write)(void* context, uint32_t first_row, uint32_t rows) = nullptr;
    void* context = nullptr;
};

// The second pass: unpacks the planes and rebuilds the pixels with `threads` workers; with a
// sink, each row of tiles goes to it as soon as it is done, while later rows are still being
// rebuilt. False when the sink failed or a worker had no memory for its scratch.
[[nodiscard]] bool rebuild_pixels(const ArchiveContents& contents, const DecodedPlanes& decoded,
                                  const PixelRowsOut& out, unsigned threads, const RowSink* sink);

// Restores the pixmap at `image_path` from the archive at `archive_path`. A damaged archive gives
// "Error loading image '<archive_path>'\n" and the pixmap is not created.
[[nodiscard]] Status image_decompress(const std::string& archive_path, const std::string& image_path,
                                      unsigned threads = 1);

// As image_decompress, from archive bytes in memory into `out` (pixel buffer with the spare
// bytes). A damaged archive gives "Error loading image '<name>'\n".
[[nodiscard]] Status image_decompress_memory(const uint8_t* archive, size_t size, Image& out, const std::string& name,
                                             unsigned threads = 1);

}  // namespace tilepress::detail
