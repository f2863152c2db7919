// Where a P6 pixmap's header, pixels and trailing bytes are in a file held in memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tilepress::detail {

struct PixmapLayout {
    int32_t width = 0;
    int32_t height = 0;
    size_t header_size = 0;   // bytes before the first pixel
    size_t pixel_bytes = 0;   // 3 x width x height
    size_t trailing_size = 0; // bytes after the last row
};

// True when the `size` bytes at `data` are a P6 pixmap with maximum value 255, sides of at most
// 65535 pixels and every row present; `layout` then says where its parts are. The header is read
// as the pixmap format defines it: "P6", then width, height and maximum value, each after white
// space and comment lines ('#' to the end of the line), then exactly one white-space byte before
// the pixels. Anything else is not a pixmap (and is compressed as bytes).
[[nodiscard]] bool find_pixmap(const uint8_t* data, size_t size, PixmapLayout& layout);

// The same from the first `size` bytes at `data` of a file of `total` bytes: true when they hold a
// whole header of that kind and the file holds every row; `layout` is then the file's.
[[nodiscard]] bool find_pixmap_header(const uint8_t* data, size_t size, uint64_t total, PixmapLayout& layout);

// The longest P6 header taken, comment lines included: a file that starts as a P6 header and is
// still inside it after this many bytes is refused as an unsupported header, before anything
// beyond these bytes is read or reserved.
constexpr size_t MAX_PIXMAP_HEADER = 64 * 1024;

// True when the `size` bytes at `data` (at least MAX_PIXMAP_HEADER of them) start as a P6 header
// that has not ended within the first MAX_PIXMAP_HEADER bytes.
[[nodiscard]] bool pixmap_header_too_long(const uint8_t* data, size_t size);

// The header the image archive's decoder writes by itself: "P6\n<width> <height>\n255\n".
[[nodiscard]] size_t canonical_pixmap_header(int32_t width, int32_t height, char (&header)[32]);

}  // namespace tilepress::detail
