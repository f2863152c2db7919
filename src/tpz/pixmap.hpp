// Where a pixmap's header, samples and trailing bytes are in a file held in memory: P5 (grey),
// P6 (RGB) and P7 (1 to 4 channels, such as GRAYSCALE_ALPHA and RGB_ALPHA), any maximum value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tilepress::detail {

struct PixmapLayout {
    char format = '6';        // '5', '6' or '7'
    int32_t width = 0;
    int32_t height = 0;
    uint32_t channels = 3;    // 1 to 4
    uint32_t maxval = 255;    // 1 to 65535
    uint32_t depth = 8;       // bits per sample in the file: 8 up to maxval 255, else 16 (high byte first)
    size_t header_size = 0;   // bytes before the first sample
    size_t pixel_bytes = 0;   // channels x depth / 8 x width x height
    size_t trailing_size = 0; // bytes after the last row
};

// True when the `size` bytes at `data` are a binary pixmap with sides of 1 to 65535 pixels and
// every row present; `layout` then says where its parts are. P5 and P6 headers are read as the
// format defines them: the magic, then width, height and maximum value, each after white space
// and comment lines ('#' to the end of the line), then exactly one white-space byte before the
// samples. A P7 header is lines of WIDTH, HEIGHT, DEPTH (1 to 4), MAXVAL and any TUPLTYPE or
// comment lines, up to "ENDHDR\n". Anything else is not a pixmap (and is compressed as bytes).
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

// A plain header for samples of `channels` at `maxval`: P5 for grey, P6 for RGB, P7 with
// TUPLTYPE GRAYSCALE_ALPHA or RGB_ALPHA for 2 and 4 channels.
[[nodiscard]] std::string plain_pixmap_header(uint32_t channels, uint32_t maxval, int32_t width, int32_t height);

}  // namespace tilepress::detail
