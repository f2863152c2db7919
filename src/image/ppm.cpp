// P6 pixmap reader (the narrow header dialect: magic line, whole-line comments directly after it,
// "%d %d", "%d", rest of that line skipped) and writer.
#include "image/ppm.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "image/large_buffer.hpp"
#include "common/output_file.hpp"

namespace tilepress::detail {

namespace {


// The first line is read with a limit of 15 characters (a 16-byte buffer for fgets).
constexpr int MAGIC_LINE_LIMIT = 15;

constexpr int32_t MAX_EXTENT = 65535;  // columns or rows an image archive can describe

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads one decimal integer the way the formatted-input conversion "%d" does: leading white space
// (newlines included) is skipped, an optional sign, then digits; the first character after them is
// pushed back. A value outside the 32-bit range is refused rather than wrapped.
enum class ScanResult { ok, missing, out_of_range };
ScanResult scan_int(std::FILE* f, int32_t& out) {
    int c = std::fgetc(f);
    while (c != EOF && is_space(c)) c = std::fgetc(f);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::fgetc(f);
    }
    if (c < '0' || c > '9') {
        if (c != EOF) std::ungetc(c, f);
        return ScanResult::missing;
    }
    int64_t value = 0;
    bool too_large = false;
    while (c >= '0' && c <= '9') {
        if (!too_large) {
            value = value * 10 + (c - '0');
            if (value > int64_t{INT32_MAX} + 1) too_large = true;
        }
        c = std::fgetc(f);
    }
    if (c != EOF) std::ungetc(c, f);
    if (negative) value = -value;
    if (too_large || value > INT32_MAX || value < INT32_MIN) return ScanResult::out_of_range;
    out = static_cast<int32_t>(value);
    return ScanResult::ok;
}

void skip_line(std::FILE* f) {
    int c = std::fgetc(f);
    while (c != EOF && c != '\n') c = std::fgetc(f);
}

}  // namespace

Status read_ppm_head(Image& image, std::FILE* f, const std::string& path, int64_t known_size, bool allocate_pixels) {
    image = Image{};

    char line[MAGIC_LINE_LIMIT + 1] = {};
    errno = 0;
    if (std::fgets(line, sizeof line, f) == nullptr) {
        // A real read error keeps the standard library's report for the path; an empty file has
        // no system error to report and is simply not a P6 pixmap.
        const int error = errno;
        if (std::ferror(f) && error != 0) return status_system_error(path, error);
        return status_error(ErrorCode::image_format);
    }
    if (line[0] != 'P' || line[1] != '6') return status_error(ErrorCode::image_format);

    // Comment lines: only whole lines starting with '#', directly after the magic line.
    int c = std::fgetc(f);
    while (c == '#') {
        skip_line(f);
        c = std::fgetc(f);
    }
    if (c != EOF) std::ungetc(c, f);

    int32_t width = 0;
    int32_t height = 0;
    if (scan_int(f, width) != ScanResult::ok || scan_int(f, height) != ScanResult::ok || width < 0 || height < 0)
        return status_error(ErrorCode::image_size, path);

    int32_t maxval = 0;
    const ScanResult depth = scan_int(f, maxval);
    if (depth == ScanResult::missing) return status_error(ErrorCode::image_component, path);
    if (depth == ScanResult::out_of_range || maxval != 255) return status_error(ErrorCode::image_depth, path);
    skip_line(f);
    // The archive holds 16-bit extents: a larger picture is refused before anything is reserved.
    if (width > MAX_EXTENT || height > MAX_EXTENT) return status_error(ErrorCode::image_too_large, path);

    // Row bytes: width and height are below 2^31, so 3 x width x height fits in 64 bits.
    const uint64_t row_bytes = 3 * static_cast<uint64_t>(width);
    const uint64_t image_bytes = row_bytes * static_cast<uint64_t>(height);
    if (height > 0 && width == 0) return status_error(ErrorCode::image_damaged, path);  // no row item can be read
    if (known_size >= 0) {
        const long header_end = std::ftell(f);
        if (header_end >= 0 && image_bytes > static_cast<uint64_t>(known_size - header_end))
            return status_error(ErrorCode::image_damaged, path);
    }

    if (!allocate_pixels) {
        image.width = width;
        image.height = height;
        return status_ok();
    }
    size_t pixel_count = 0;
    size_t buffer_bytes = 0;
    if (!checked_mul(static_cast<size_t>(width), static_cast<size_t>(height), pixel_count) ||
        !checked_add(pixel_count, IMAGE_SPARE_PIXELS, pixel_count) || !checked_mul(pixel_count, 3, buffer_bytes) ||
        !allocate_large(image.pixels, buffer_bytes))
        return allocation_failure();
    image.width = width;
    image.height = height;
    return status_ok();
}

bool read_ppm_rows(Image& image, std::FILE* f, uint32_t first_row, uint32_t rows) {
    const size_t row_bytes = 3 * static_cast<size_t>(image.width);
    if (rows == 0 || row_bytes == 0) return true;
    return std::fread(image.pixels.data + first_row * row_bytes, row_bytes, rows, f) == rows;
}

Status read_ppm_stream(Image& image, std::FILE* f, const std::string& path, int64_t known_size) {
    Status status = read_ppm_head(image, f, path, known_size);
    if (!status.ok) return status;
    if (!read_ppm_rows(image, f, 0, static_cast<uint32_t>(image.height))) {
        image = Image{};
        return status_error(ErrorCode::image_damaged, path);
    }
    return status_ok();
}

Status open_ppm(std::FILE*& file, int64_t& known_size, const std::string& path) {
    file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return status_error(ErrorCode::open_failed, path);
    known_size = -1;
    struct stat info {};
    if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)) known_size = info.st_size;
    return status_ok();
}

Status read_ppm(Image& image, const std::string& path) {
    image = Image{};
    std::FILE* f = nullptr;
    int64_t known_size = -1;
    Status status = open_ppm(f, known_size, path);
    if (!status.ok) return status;
    status = read_ppm_stream(image, f, path, known_size);
    std::fclose(f);
    return status;
}

Status read_ppm_memory(Image& image, const uint8_t* data, size_t size, const std::string& path) {
    image = Image{};
    if (size == 0) return status_error(ErrorCode::image_format);  // an empty file: nothing to read, no system error
    std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (f == nullptr) return allocation_failure();
    Status status = read_ppm_stream(image, f, path, static_cast<int64_t>(size));
    std::fclose(f);
    return status;
}

Status write_ppm(const Image& image, const std::string& path) {
    OutputFile output;
    if (!output_open(output, path)) return status_error(ErrorCode::open_failed, path);
    std::FILE* f = output.file;
    bool ok = std::fprintf(f, "P6\n%d %d\n%d\n", image.width, image.height, 255) > 0;
    const size_t bytes = 3 * static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    if (ok && bytes > 0) ok = std::fwrite(image.pixels.data, 1, bytes, f) == bytes;
    if (!ok || !output_close(output)) {
        output_discard(output, path);  // no incomplete pixmap is left under the name
        return status_error(ErrorCode::write_failed, path);
    }
    return status_ok();
}

}  // namespace tilepress::detail
