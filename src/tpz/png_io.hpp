// PNG pictures in memory, through libpng: read as 8-bit RGB with the chunks worth keeping, and
// written back from 8-bit RGB with those chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tilepress/frame.h"

namespace tilepress::detail {

struct PngPicture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb;          // 3 x width x height bytes
    std::vector<FrameRecord> chunks;   // png_chunk_before / png_chunk_after records, in file order
};

// The ancillary chunks kept (when metadata is kept): colour profile and colour space, EXIF,
// text (XMP included), physical size and time.
[[nodiscard]] bool is_kept_png_chunk(const char type[4]);

// True when the data start with the PNG signature.
[[nodiscard]] bool has_png_signature(const uint8_t* data, size_t size);

// Decodes the `size` PNG bytes at `data`. 8-bit RGB is taken as it is; greyscale and palette
// pictures are expanded to RGB; an alpha channel (or transparency chunk) that leaves every pixel
// opaque is dropped. Real transparency gives "'<name>' has transparent pixels (8-bit RGB only)\n",
// 16-bit components "'<name>' has 16-bit components (8-bit RGB only)\n", an animated PNG (whose
// frames after the first would be lost) "'<name>' is an animated PNG (one picture only)\n",
// sides over 65535 pixels
// "Image too large (error loading '<name>')\n", anything damaged "Error loading PNG '<name>'\n".
// With `keep_metadata` the kept chunks come back as records (type, then data), else none.
// Memory: a picture whose pixels could not come out of its compressed data (a deflate stream
// expands at most 1032 times) is refused before anything is reserved, and pixels are reserved
// row by row as they are decoded, so a small or cut file cannot reserve gigabytes.
[[nodiscard]] Status read_png(const uint8_t* data, size_t size, bool keep_metadata, PngPicture& picture,
                              const std::string& name);

// Encodes 8-bit RGB (3 x width x height bytes at `rgb`) as a PNG with a fast zlib level, writing
// the png_chunk_before records after the header chunk and the png_chunk_after ones after the
// image data, each with its type and data as given. Other records are ignored.
[[nodiscard]] Status write_png(const uint8_t* rgb, int32_t width, int32_t height, const std::vector<FrameRecord>& chunks,
                               std::vector<uint8_t>& png, const std::string& name);

}  // namespace tilepress::detail
