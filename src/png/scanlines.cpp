// PNG scanlines: the passes of an interlaced picture, packing whole pixels into them, and the
// five filters, applied in place from the last scanline of a pass up and from the right of each
// scanline to its left, so every byte a filter looks at is still unfiltered.
#include <cstdlib>
#include <cstring>

#include "png/png_rebuild.hpp"

namespace tilepress::detail {

namespace {

// Lays out, fills and filters the scanline stream of a PNG picture, in which each row is one
// filter type byte followed by its packed pixels. for_each_pass computes the size of every
// nonempty pass, and the sizing, packing, filtering and reading functions all go through it, so
// they agree on the layout. pack_scanlines writes unfiltered rows with type 0; filter_scanlines
// then needs that same buffer and layout, and one type per scanline. read_scanline_filters instead
// collects the types from a finished stream.
struct Pass {
    uint32_t x0, y0, dx, dy;
};
// Start column, start row, column step and row step of each Adam7 pass. The array order is the
// order of the passes in the stream.
constexpr Pass ADAM7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
constexpr Pass WHOLE = {0, 0, 1, 1};

// Counts the positions start, start + step and so on below `side`, rounding up: side 20, start 4,
// step 8 gives 2 (4 and 12). The comparison keeps the unsigned subtraction from wrapping in small
// pictures.
uint32_t pass_side(uint32_t side, uint32_t start, uint32_t step) { return side > start ? (side - start + step - 1) / step : 0; }

// Calls `f(pass, width, height, row_bytes)` for each pass that has pixels.
template <typename F>
void for_each_pass(const ScanLayout& layout, F&& f) {
    const int passes = layout.interlaced ? 7 : 1;
    for (int p = 0; p < passes; ++p) {
        const Pass& pass = layout.interlaced ? ADAM7[p] : WHOLE;
        const uint32_t w = pass_side(layout.width, pass.x0, pass.dx);
        const uint32_t h = pass_side(layout.height, pass.y0, pass.dy);
        // An empty pass adds nothing to the stream, not even filter bytes.
        if (w == 0 || h == 0) continue;
        // A row is rounded up to whole bytes, so 10 pixels of 1 bit take 2.
        f(pass, w, h, (static_cast<size_t>(w) * layout.bits_per_pixel + 7) / 8);
    }
}

// Picks the neighbour nearest to a + b - c. For a = 10, b = 20, c = 12 the estimate is 18 and the
// distances are 8, 2 and 6, so b wins. Ties go to a, then b, an order PNG decoders depend on.
uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters one scanline's `n` bytes at `x` in place; `up` is the unfiltered scanline above (null
// for a pass's first), `bpp` the bytes per pixel (at least 1).
void filter_row(uint8_t type, uint8_t* x, const uint8_t* up, size_t n, size_t bpp) {
    switch (type) {
        case 1:
            // Stops at index `bpp`, since the first pixel has no left neighbour and keeps its
            // bytes.
            for (size_t i = n; i-- > bpp;) x[i] = static_cast<uint8_t>(x[i] - x[i - bpp]);
            break;
        case 2:
            // Without a row above, the neighbours count as zero and the bytes stay as they are.
            if (up != nullptr)
                for (size_t i = 0; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] - up[i]);
            break;
        case 3:
            for (size_t i = n; i-- > 0;) {
                const int left = i >= bpp ? x[i - bpp] : 0;
                const int above = up != nullptr ? up[i] : 0;
                // The sum is halved as an int, so it keeps its ninth bit: 200 and 101 average to
                // 150. Only the difference wraps to a byte.
                x[i] = static_cast<uint8_t>(x[i] - ((left + above) >> 1));
            }
            break;
        case 4:
            for (size_t i = n; i-- > 0;) {
                const int left = i >= bpp ? x[i - bpp] : 0;
                const int above = up != nullptr ? up[i] : 0;
                const int corner = up != nullptr && i >= bpp ? up[i - bpp] : 0;
                x[i] = static_cast<uint8_t>(x[i] - paeth(left, above, corner));
            }
            break;
        default:
            break;
    }
}

}  // namespace

// The extra byte per row is the filter type.
uint64_t scanline_bytes(const ScanLayout& layout) {
    uint64_t total = 0;
    for_each_pass(layout, [&](const Pass&, uint32_t, uint32_t h, size_t row) { total += uint64_t{h} * (row + 1); });
    return total;
}

uint64_t scanline_count(const ScanLayout& layout) {
    uint64_t total = 0;
    for_each_pass(layout, [&](const Pass&, uint32_t, uint32_t h, size_t) { total += h; });
    return total;
}

// `unpacked` holds whole-byte pixels, or one byte per pixel when a pixel has fewer than 8 bits.
// `scan` needs room for scanline_bytes(layout).
void pack_scanlines(const ScanLayout& layout, const uint8_t* unpacked, size_t unpacked_row, uint8_t* scan) {
    const uint32_t bits = layout.bits_per_pixel;
    const size_t pixel = bits >= 8 ? bits / 8 : 1;  // bytes of a pixel in `unpacked`
    for_each_pass(layout, [&](const Pass& pass, uint32_t w, uint32_t h, size_t row) {
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* in = unpacked + (static_cast<size_t>(pass.y0) + static_cast<size_t>(y) * pass.dy) * unpacked_row;
            *scan++ = 0;
            // Both the whole picture and the last Adam7 pass have a column step of 1 and start at
            // column 0, so their rows can be copied in one go.
            if (bits >= 8 && pass.dx == 1) {
                std::memcpy(scan, in, row);
            } else if (bits >= 8) {
                for (uint32_t x = 0; x < w; ++x)
                    std::memcpy(scan + x * pixel, in + (pass.x0 + static_cast<size_t>(x) * pass.dx) * pixel, pixel);
            } else {
                // Pixels are ORed in below, so the row must start cleared; this also leaves the
                // unused bits at its end zero.
                std::memset(scan, 0, row);
                for (uint32_t x = 0; x < w; ++x) {
                    const size_t bit = static_cast<size_t>(x) * bits;
                    const uint8_t v = in[pass.x0 + static_cast<size_t>(x) * pass.dx];
                    // The leftmost pixel takes the highest bits. At 2 bits, pixel 5 starts at bit
                    // 10, so it goes into byte 1 shifted left by 4. A value wider than `bits`
                    // would spill into its neighbours.
                    scan[bit / 8] = static_cast<uint8_t>(scan[bit / 8] | v << (8 - bits - bit % 8));
                }
            }
            scan += row;
        }
    });
}

void filter_scanlines(const ScanLayout& layout, const uint8_t* filters, uint8_t* scan) {
    // Filters work on bytes, so pixels smaller than a byte use a distance of 1.
    const size_t bpp = layout.bits_per_pixel >= 8 ? layout.bits_per_pixel / 8 : 1;
    for_each_pass(layout, [&](const Pass&, uint32_t, uint32_t h, size_t row) {
        for (uint32_t y = h; y-- > 0;) {
            uint8_t* line = scan + static_cast<size_t>(y) * (row + 1);
            line[0] = filters[y];
            // The first row of every pass gets no row above, so passes are filtered independently.
            filter_row(filters[y], line + 1, y > 0 ? line + 1 - (row + 1) : nullptr, row, bpp);
        }
        // Both pointers move on only after the whole pass, because the rows inside it are indexed
        // from its start.
        scan += static_cast<size_t>(h) * (row + 1);
        filters += h;
    });
}

bool read_scanline_filters(const ScanLayout& layout, const uint8_t* scan, size_t size, std::vector<uint8_t>& filters) {
    filters.clear();
    // The exact size match comes before any read, so the walk below stays inside `scan`. On a
    // mismatch `filters` is left empty.
    if (scanline_bytes(layout) != size) return false;
    bool ok = true;
    for_each_pass(layout, [&](const Pass&, uint32_t, uint32_t h, size_t row) {
        for (uint32_t y = 0; y < h; ++y, scan += row + 1) {
            // A type above 4 makes the result false, but the walk goes on and still stores it, so
            // `filters` is meaningful only on success.
            ok = ok && *scan <= 4;
            filters.push_back(*scan);
        }
    });
    return ok;
}

}  // namespace tilepress::detail
