// Pixmap headers (P5, P6, P7), parsed in memory so that their exact bytes can be kept.
#include "tpz/pixmap.hpp"

#include <cstdio>
#include <initializer_list>
#include <cstring>

namespace tilepress::detail {

namespace {

// Finds the size, channel count and maximum value of a P5, P6 or P7 image in memory and works out
// where its samples and trailing bytes lie. find_pixmap_header does the work, with read_p7_header
// for the line-based form; find_pixmap is the case where the whole file is at hand. The reading
// helpers share a cursor, at, passed by reference and moved forward as bytes are taken.
// pixmap_header_too_long relies on where a failed read leaves it to tell a header that ran out of
// bytes from a malformed one. The last two functions go the other way and write headers.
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
            // True promises at < size, so read_number can look at data[at] without a test of its
            // own.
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
        // Tested after each digit, so v cannot overflow however long the digits run. With a limit
        // of 65535, "65536" fails at its fifth digit, and at still stands on that digit.
        if (v > limit) return false;
        ++at;
    }
    value = static_cast<int32_t>(v);
    return true;
}

// The next header line of a P7 pixmap (without its newline); false at the end of the data.
bool next_line(const uint8_t* data, size_t size, size_t& at, std::string& line) {
    const size_t start = at;
    while (at < size && data[at] != '\n') ++at;
    // A last line without a newline counts as the end of the data.
    if (at >= size) return false;
    line.assign(data + start, data + at);
    ++at;
    return true;
}

// "KEY value" with a number of at most `limit`.
bool keyed_number(const std::string& line, const char* key, int32_t limit, int32_t& value, bool& seen) {
    const size_t n = std::strlen(key);
    // The byte after the key must be white space, so "WIDTHS 5" is not taken for WIDTH.
    if (line.compare(0, n, key) != 0 || line.size() == n || !is_space(static_cast<uint8_t>(line[n]))) return false;
    size_t at = n;
    if (!read_number(reinterpret_cast<const uint8_t*>(line.data()), line.size(), at, limit, value)) return false;
    while (at < line.size() && is_space(static_cast<uint8_t>(line[at]))) ++at;
    // Text after the number, or a key seen before, gives false; as no other key matches the line
    // either, read_p7_header then refuses the header.
    if (at != line.size() || seen) return false;
    seen = true;
    return true;
}

bool read_p7_header(const uint8_t* data, size_t size, PixmapLayout& layout, size_t& at) {
    if (size < 3 || data[2] != '\n') return false;
    at = 3;
    int32_t width = 0, height = 0, depth = 0, maxval = 0;
    bool has_width = false, has_height = false, has_depth = false, has_maxval = false;
    std::string line;
    for (;;) {
        // at is already past the newline, so the limit covers the whole header, the ENDHDR line
        // included.
        if (!next_line(data, size, at, line) || at > MAX_PIXMAP_HEADER) return false;
        if (line == "ENDHDR") break;
        if (line.empty() || line[0] == '#' || line.compare(0, 8, "TUPLTYPE") == 0) continue;
        if (!keyed_number(line, "WIDTH", MAX_SIDE, width, has_width) &&
            !keyed_number(line, "HEIGHT", MAX_SIDE, height, has_height) &&
            !keyed_number(line, "DEPTH", 4, depth, has_depth) &&
            !keyed_number(line, "MAXVAL", 65535, maxval, has_maxval))
            return false;
    }
    // The limits passed above bound the values from above; a zero depth or maxval is refused here,
    // a zero side in find_pixmap_header.
    if (!has_width || !has_height || !has_depth || !has_maxval || depth < 1 || maxval < 1) return false;
    layout.width = width;
    layout.height = height;
    layout.channels = static_cast<uint32_t>(depth);
    layout.maxval = static_cast<uint32_t>(maxval);
    return true;
}

}  // namespace

bool find_pixmap(const uint8_t* data, size_t size, PixmapLayout& layout) {
    return find_pixmap_header(data, size, size, layout);
}

bool find_pixmap_header(const uint8_t* data, size_t size, uint64_t total, PixmapLayout& layout) {
    // After a false result layout may hold part of a header, so it has a meaning only when the
    // result is true.
    layout = PixmapLayout{};
    if (size < 3 || data[0] != 'P' || (data[1] != '5' && data[1] != '6' && data[1] != '7')) return false;
    layout.format = static_cast<char>(data[1]);
    size_t at = 2;
    if (layout.format == '7') {
        if (!read_p7_header(data, size, layout, at)) return false;
    } else {
        if (!(is_space(data[2]) || data[2] == '#')) return false;
        int32_t width = 0;
        int32_t height = 0;
        int32_t maxval = 0;
        if (!read_number(data, size, at, MAX_SIDE, width) || !read_number(data, size, at, MAX_SIDE, height) ||
            !read_number(data, size, at, 65535, maxval) || maxval < 1)
            return false;
        // One byte is taken and no more: a second white-space byte is already a sample, since 0x0A
        // and 0x20 are ordinary sample values.
        if (at >= size || !is_space(data[at])) return false;
        ++at;
        layout.width = width;
        layout.height = height;
        layout.channels = layout.format == '5' ? 1 : 3;
        layout.maxval = static_cast<uint32_t>(maxval);
    }
    if (layout.width == 0 || layout.height == 0) return false;  // nothing to predict: kept as bytes
    layout.depth = layout.maxval > 255 ? 16 : 8;
    // Needs 64 bits: 65535 x 65535 pixels with 4 channels of 2 bytes are about 34 GB.
    const uint64_t pixel_bytes =
        static_cast<uint64_t>(layout.width) * static_cast<uint64_t>(layout.height) * layout.channels * (layout.depth / 8);
    // total < size is tested first; as at is at most size, total - at then cannot wrap.
    if (total < size || total - at < pixel_bytes) return false;
    layout.header_size = at;
    layout.pixel_bytes = static_cast<size_t>(pixel_bytes);
    layout.trailing_size = static_cast<size_t>(total - at - pixel_bytes);
    return true;
}

bool pixmap_header_too_long(const uint8_t* data, size_t size) {
    if (size < MAX_PIXMAP_HEADER || data[0] != 'P' || (data[1] != '5' && data[1] != '6') ||
        !(is_space(data[2]) || data[2] == '#'))
        return false;
    // The header is read as find_pixmap reads it; it is too long when the bytes run out first.
    size = MAX_PIXMAP_HEADER;
    size_t at = 2;
    int32_t value = 0;
    // A bad or too large number stops read_number before size, while a header that runs out of
    // bytes leaves at equal to size.
    for (const int32_t limit : {MAX_SIDE, MAX_SIDE, int32_t{65535}})
        if (!read_number(data, size, at, limit, value)) return at >= size;
    return at >= size;
}

size_t canonical_pixmap_header(int32_t width, int32_t height, char (&header)[32]) {
    // Two int32 values of 11 characters each give 31 characters and the closing zero, so 32 bytes
    // are enough. The result does not count that zero.
    const int n = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", width, height);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

std::string plain_pixmap_header(uint32_t channels, uint32_t maxval, int32_t width, int32_t height) {
    char text[160];
    if (channels == 1 || channels == 3)
        std::snprintf(text, sizeof text, "P%c\n%d %d\n%u\n", channels == 1 ? '5' : '6', width, height, maxval);
    else
        std::snprintf(text, sizeof text, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %u\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n", width,
                      height, channels, maxval, channels == 2 ? "GRAYSCALE_ALPHA" : "RGB_ALPHA");
    return text;
}

}  // namespace tilepress::detail
