// The P6 pixmap header, parsed in memory so that its exact bytes can be kept.
#include "tpz/pixmap.hpp"

#include <cstdio>
#include <initializer_list>

namespace tilepress::detail {

namespace {

constexpr int32_t MAX_SIDE = 65535;  // the image archive's limit per side

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Skips white space and comment lines; false when the data ends first.
bool skip_space(const uint8_t* data, size_t size, size_t& at) {
    while (at < size) {
        if (is_space(data[at])) {
            ++at;
        } else if (data[at] == '#') {
            while (at < size && data[at] != '\n' && data[at] != '\r') ++at;
        } else {
            return true;
        }
    }
    return false;
}

// Reads a decimal number of at most `limit`; false when there is none or it is larger.
bool read_number(const uint8_t* data, size_t size, size_t& at, int32_t limit, int32_t& value) {
    if (!skip_space(data, size, at) || data[at] < '0' || data[at] > '9') return false;
    int64_t v = 0;
    while (at < size && data[at] >= '0' && data[at] <= '9') {
        v = v * 10 + (data[at] - '0');
        if (v > limit) return false;
        ++at;
    }
    value = static_cast<int32_t>(v);
    return true;
}

}  // namespace

bool find_pixmap(const uint8_t* data, size_t size, PixmapLayout& layout) {
    return find_pixmap_header(data, size, size, layout);
}

bool find_pixmap_header(const uint8_t* data, size_t size, uint64_t total, PixmapLayout& layout) {
    layout = PixmapLayout{};
    if (size < 3 || data[0] != 'P' || data[1] != '6' || !(is_space(data[2]) || data[2] == '#')) return false;
    size_t at = 2;
    int32_t width = 0;
    int32_t height = 0;
    int32_t maxval = 0;
    if (!read_number(data, size, at, MAX_SIDE, width) || !read_number(data, size, at, MAX_SIDE, height) ||
        !read_number(data, size, at, 65535, maxval) || maxval != 255)
        return false;
    if (width == 0 || height == 0) return false;  // nothing to predict: kept as bytes
    if (at >= size || !is_space(data[at])) return false;
    ++at;
    const uint64_t pixel_bytes = 3 * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (total < size || total - at < pixel_bytes) return false;
    layout.width = width;
    layout.height = height;
    layout.header_size = at;
    layout.pixel_bytes = static_cast<size_t>(pixel_bytes);
    layout.trailing_size = static_cast<size_t>(total - at - pixel_bytes);
    return true;
}

bool pixmap_header_too_long(const uint8_t* data, size_t size) {
    if (size < MAX_PIXMAP_HEADER || data[0] != 'P' || data[1] != '6' || !(is_space(data[2]) || data[2] == '#'))
        return false;
    // The header is read as find_pixmap reads it; it is too long when the bytes run out first.
    size = MAX_PIXMAP_HEADER;
    size_t at = 2;
    int32_t value = 0;
    for (const int32_t limit : {MAX_SIDE, MAX_SIDE, int32_t{65535}})
        if (!read_number(data, size, at, limit, value)) return at >= size;
    return at >= size;
}

size_t canonical_pixmap_header(int32_t width, int32_t height, char (&header)[32]) {
    const int n = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", width, height);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace tilepress::detail
