// PNG reading and writing. The chunks are walked and their CRCs checked here; libpng only
// decodes and encodes the image data, fed with the file's IHDR, PLTE and IDAT chunks alone, so
// every other chunk is kept exactly as it was and nothing in it can change the pixels.
// libpng reports errors by longjmp: every call into it happens in the two run_* functions, whose
// only locals are plain pointers, and every C++ object they touch lives in a job record owned by
// the caller, so no destructor is skipped.
#include "tpz/png_io.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <unordered_map>

#include "common/status.hpp"
#include "png/png_rebuild.hpp"
#include "tpz/tpz_status.hpp"

namespace tilepress::detail {

namespace {

// Turns a PNG file into samples plus a list of chunk records, and such a pair back into a PNG
// file. read_png maps the file with walk_chunks, keeps the chunks other than IDAT as records and
// has run_png_read decode the rest. write_png lays the samples out with png_rows and has
// run_png_write code them, then puts the kept chunks around the new image data. plan_png_rebuild,
// search_png_rebuild and find_png_rebuild look for a way to reproduce the file byte for byte; when
// they leave rebuild records, write_png hands over to rebuild_png instead.
constexpr uint32_t MAX_SIDE = 65535;         // the image archive's limit per side
constexpr uint64_t DEFLATE_MAX_RATIO = 1032; // a deflate stream never expands more than this
constexpr int WRITE_ZLIB_LEVEL = 2;          // fast: the pixels are what is restored, not the PNG bytes
constexpr size_t CHUNK_OVERHEAD = 12;        // length, type, CRC
constexpr uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint8_t IEND_CHUNK[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
constexpr size_t IHDR_SIZE = 13;

uint32_t get_be32(const uint8_t* p) {
    // PNG stores its numbers high byte first. The casts come before the shifts because p[0] would
    // otherwise be an int, and 0x80 << 24 does not fit one.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
bool is_type(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// A chunk's CRC covers its type and data but not its length field, so callers pass a pointer to
// the type.
uint32_t chunk_crc(const uint8_t* type_and_data, size_t size) {
    return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), type_and_data, static_cast<uInt>(size)));
}

// Appends a whole chunk: length, type and data (`body`, `size` bytes from the type on), CRC.
void put_chunk(std::vector<uint8_t>& out, const uint8_t* body, size_t size) {
    // The length field leaves out the four type bytes that size includes; size must be at least 4,
    // or the subtraction wraps.
    put_be32(out, static_cast<uint32_t>(size - 4));
    out.insert(out.end(), body, body + size);
    put_be32(out, chunk_crc(body, size));
}

// The map of a file that walk_chunks fills, starting from a fresh record; it is complete only when
// that returns ok. It holds offsets and indexes, not copies, so it is of use only together with
// the same bytes.
struct Walk {
    std::vector<size_t> chunks;  // offsets of the length fields, IEND excluded
    size_t first_image = 0;      // index of the first IDAT in `chunks`
    size_t image_count = 0;      // consecutive IDATs from there
    // Sum of the IDAT data lengths, without the 12 bytes around each; it bounds how many pixels
    // the file can hold.
    uint64_t image_bytes = 0;
    size_t end = 0;              // just after IEND
    uint32_t end_data = 0;       // bytes inside IEND (none in any PNG an encoder writes)
};

// Walks every chunk up to IEND, checking lengths and CRCs and that IHDR comes first and the IDATs
// are one run.
Status walk_chunks(const uint8_t* data, size_t size, Walk& walk, const std::string& name) {
    // The walk starts behind the signature, so callers must pass at least 8 bytes. From there at
    // never passes size, which keeps the unsigned size - at from wrapping.
    size_t at = 8;
    bool image_ended = false;
    for (;;) {
        if (size - at < CHUNK_OVERHEAD) return tpz_error(TpzError::png_damaged, name);
        const uint32_t length = get_be32(data + at);
        // The subtraction stands on the side of the size, so a huge length cannot overflow a sum.
        // With 20 bytes left, at most 8 of them can be data.
        if (length > PNG_MAX_CHUNK || length > size - at - CHUNK_OVERHEAD) return tpz_error(TpzError::png_damaged, name);
        const uint8_t* type = data + at + 4;
        for (int i = 0; i < 4; ++i)
            if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z')))
                return tpz_error(TpzError::png_damaged, name);
        if (chunk_crc(type, 4 + static_cast<size_t>(length)) != get_be32(type + 4 + length)) {
            // The type was found to be four letters just above, so it can go into the message as
            // text.
            Status s{false, tpz_code(TpzError::png_chunk_crc),
                     "damaged PNG (CRC of chunk " + std::string(type, type + 4) + ")\n"};
            return s;
        }
        const bool first = walk.chunks.empty();
        // One test for two rules: the first chunk must be IHDR, and no later chunk may be. The
        // fixed length of 13 lets read_png take the header's fields without further checks.
        if (first != is_type(type, "IHDR") || (first && length != IHDR_SIZE)) return tpz_error(TpzError::png_damaged, name);
        // IEND ends the walk without an entry in chunks; bytes behind it are no error here, and
        // read_png keeps them as trailing data.
        if (is_type(type, "IEND")) {
            walk.end = at + CHUNK_OVERHEAD + length;
            walk.end_data = length;
            break;
        }
        if (is_type(type, "IDAT")) {
            if (image_ended) return tpz_error(TpzError::png_damaged, name);
            // An index into chunks, not a file offset; read_png uses it to tell chunks before the
            // image data from those after it.
            if (walk.image_count == 0) walk.first_image = walk.chunks.size();
            ++walk.image_count;
            walk.image_bytes += length;
        } else if (walk.image_count > 0) {
            // Another chunk type closes the run, so IDAT, tEXt, IDAT is refused at the second
            // IDAT. That is what lets first_image and image_count describe all the image data.
            image_ended = true;
        }
        walk.chunks.push_back(at);
        at += CHUNK_OVERHEAD + length;
    }
    if (walk.image_count == 0) return tpz_error(TpzError::png_damaged, name);
    return status_ok();
}

// A view of bytes in the file or in a constant. It owns nothing, so those bytes must outlive the
// read.
struct Segment {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// All that run_png_read needs and produces. read_png fills segments and image_bytes; the run fills
// the picture fields and rows, or sets failed. segment and offset are the reading position, kept
// here between calls of read_segments.
struct ReadJob {
    std::vector<Segment> segments;  // the stream libpng reads: signature, IHDR, PLTE, IDATs, IEND
    size_t segment = 0;
    size_t offset = 0;
    uint64_t image_bytes = 0;
    std::vector<uint8_t> rows;      // the decoded rows, one byte per sample below 8 bits
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int depth = 0;
    int colour = 0;
    int interlace = 0;
    size_t row_bytes = 0;
    bool failed = false;
};

// An error handler must not return to libpng. The jump lands at the setjmp of the run_* function
// in progress, which frees the libpng structs and sets failed; the message text is dropped.
void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// One request may span several segments: with 5 bytes left in the current one and 8 wanted, 5 are
// copied and the other 3 come from the next.
void read_segments(png_structp png, png_bytep out, size_t length) {
    ReadJob* job = static_cast<ReadJob*>(png_get_io_ptr(png));
    while (length > 0) {
        // png_error does not return, so the index below stays in range.
        if (job->segment >= job->segments.size()) png_error(png, "cut short");
        const Segment& s = job->segments[job->segment];
        const size_t n = std::min(length, s.size - job->offset);
        std::memcpy(out, s.data + job->offset, n);
        out += n;
        length -= n;
        job->offset += n;
        if (job->offset == s.size) {
            ++job->segment;
            job->offset = 0;
        }
    }
}

// Decodes the segments into job->rows. The setjmp has to come after both structs exist and before
// the first call that may fail. png and info are not assigned again after it, so their values
// still hold when an error jumps back.
void run_png_read(ReadJob* job) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        job->failed = true;
        return;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        job->failed = true;
        return;
    }
    png_set_read_fn(png, job, read_segments);
    png_set_user_limits(png, MAX_SIDE, MAX_SIDE);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_read_info(png, info);
    png_get_IHDR(png, info, &job->width, &job->height, &job->depth, &job->colour, &job->interlace, nullptr, nullptr);
    // The bytes of one packed scanline and its filter byte: 100 RGB pixels at 8 bits give (100 * 3
    // * 8 + 7) / 8 + 1 = 301.
    const uint64_t source_row = (static_cast<uint64_t>(job->width) * png_get_channels(png, info) * job->depth + 7) / 8 + 1;
    // Tested before rows is sized, so a tiny file that states huge sides fails without that memory
    // being reserved. With 10 bytes of image data the bound is 1032 * 10 + 1024 = 11344.
    if (source_row * job->height > DEFLATE_MAX_RATIO * job->image_bytes + 1024) png_longjmp(png, 1);
    // Unpacks to one byte per sample without scaling: a 1-bit sample becomes 0 or 1, not 0 or 255.
    if (job->depth < 8) png_set_packing(png);
    // Seven passes for an interlaced picture, else one. Each pass goes over every row and adds its
    // own pixels, so rows must keep its contents from pass to pass.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Asked after png_read_update_info, because unpacking changes the size of a row.
    job->row_bytes = png_get_rowbytes(png, info);
    job->rows.resize(job->row_bytes * job->height);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < job->height; ++y) png_read_row(png, job->rows.data() + y * job->row_bytes, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
}

// A palette picture's colours: RGB, with the tRNS alphas as a fourth channel when it has them.
struct Palette {
    // From 1 to 256 once read_palette has returned true.
    uint32_t entries = 0;
    uint32_t channels = 3;
    uint8_t colour[256][4] = {};
};

// Works on the kept records rather than on libpng's state, so that reading and writing get the
// same colours. A record's data begins with the chunk type, which is why 4 is taken off the sizes
// and added to the offsets. False means there is no usable palette.
bool read_palette(const std::vector<FrameRecord>& chunks, Palette& palette) {
    const FrameRecord* plte = nullptr;
    const FrameRecord* trns = nullptr;
    for (const FrameRecord& r : chunks) {
        if (r.kind != RecordKind::png_chunk_before || r.data.size() < 4) continue;
        if (is_type(r.data.data(), "PLTE")) plte = &r;
        if (is_type(r.data.data(), "tRNS")) trns = &r;
    }
    if (plte == nullptr) return false;
    const size_t bytes = plte->data.size() - 4;
    // Three bytes per colour: 768 bytes are a full palette of 256, while 767 bytes or none are
    // refused.
    if (bytes % 3 != 0 || bytes == 0 || bytes > 3 * 256) return false;
    palette.entries = static_cast<uint32_t>(bytes / 3);
    palette.channels = trns != nullptr ? 4 : 3;
    if (trns != nullptr && trns->data.size() - 4 > palette.entries) return false;
    for (uint32_t i = 0; i < palette.entries; ++i) {
        for (int c = 0; c < 3; ++c) palette.colour[i][c] = plte->data[4 + 3 * i + c];
        // tRNS may be shorter than the palette, and the colours it does not reach are opaque: with
        // 4 colours and 2 alphas, entries 2 and 3 get 255.
        palette.colour[i][3] = trns != nullptr && i < trns->data.size() - 4 ? trns->data[4 + i] : 255;
    }
    return true;
}

// Packs a colour into one integer for comparing and looking up, the first channel lowest. Three
// channels get 255 as the fourth, so (1, 2, 3) gives 0xFF030201.
uint32_t colour_key(const uint8_t* c, uint32_t channels) {
    return static_cast<uint32_t>(c[0]) | static_cast<uint32_t>(c[1]) << 8 | static_cast<uint32_t>(c[2]) << 16 |
           static_cast<uint32_t>(channels == 4 ? c[3] : 255) << 24;
}

// The samples' kind that a PNG header says (a palette: RGB, or RGBA with tRNS).
bool kind_of_header(const uint8_t* ihdr, bool palette_alpha, uint32_t& channels, uint32_t& depth) {
    // ihdr points at the chunk's data, behind the type: byte 8 is the bit depth and byte 9 the
    // colour type.
    const uint32_t bits = ihdr[8];
    const uint32_t colour = ihdr[9];
    // Samples of 1, 2 and 4 bits are held one to a byte, so they count as 8.
    depth = bits == 16 ? 16 : 8;
    switch (colour) {
        case PNG_COLOR_TYPE_GRAY: channels = 1; return true;
        case PNG_COLOR_TYPE_RGB: channels = 3; return true;
        case PNG_COLOR_TYPE_PALETTE: channels = palette_alpha ? 4 : 3; return bits <= 8;
        case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; return true;
        case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; return true;
        default: return false;
    }
}

// The size test assures callers of 13 header bytes, so they may read up to byte 12 of the data
// unchecked. The pointer leads into chunks and is valid only as long as that vector is unchanged;
// null means that no IHDR was kept.
const FrameRecord* find_header(const std::vector<FrameRecord>& chunks) {
    for (const FrameRecord& r : chunks)
        if (r.kind == RecordKind::png_chunk_before && r.data.size() == 4 + IHDR_SIZE && is_type(r.data.data(), "IHDR"))
            return &r;
    return nullptr;
}

// Filled by write_png and used by run_png_write. png is the buffer that output is appended to and
// is not owned; the entries of chunks point into the records' data. Both must outlive the run.
struct WriteJob {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int depth = 8;
    int colour = PNG_COLOR_TYPE_RGB;
    std::vector<png_color> palette;
    std::vector<uint8_t> rows;  // rows as libpng takes them (one byte per sample below 8 bits)
    size_t row_bytes = 0;
    std::vector<png_unknown_chunk> chunks;
    std::vector<uint8_t>* png = nullptr;
    bool stored = false;  // the image data stored, not compressed
    bool failed = false;
};

void write_to_job(png_structp png, png_bytep data, size_t length) {
    WriteJob* job = static_cast<WriteJob*>(png_get_io_ptr(png));
    job->png->insert(job->png->end(), data, data + length);
}
void flush_job(png_structp) {}

// Encodes job->rows into job->png. The order matters: palette and extra chunks go into info before
// png_write_info, and packing is set before the first row. The picture is written without
// interlacing whatever header the samples came with, so write_png has to adjust a kept IHDR.
void run_png_write(WriteJob* job) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        job->failed = true;
        return;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        job->failed = true;
        return;
    }
    png_set_write_fn(png, job, write_to_job, flush_job);
    png_set_compression_level(png, job->stored ? 0 : WRITE_ZLIB_LEVEL);
    // Filters help continuous tones; palettes and packed samples do better without.
    if (job->stored || job->colour == PNG_COLOR_TYPE_PALETTE || job->depth < 8) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    else png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_PAETH);
    png_set_IHDR(png, info, job->width, job->height, job->depth, job->colour, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (!job->palette.empty()) png_set_PLTE(png, info, job->palette.data(), static_cast<int>(job->palette.size()));
    // Chunks given as unknown are written as they are, whatever their type.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    if (!job->chunks.empty()) png_set_unknown_chunks(png, info, job->chunks.data(), static_cast<int>(job->chunks.size()));
    png_write_info(png, info);
    // The counterpart of the unpacking in run_png_read: rows has one byte per sample, and libpng
    // packs them to the depth in the header.
    if (job->depth < 8) png_set_packing(png);
    for (png_uint_32 y = 0; y < job->height; ++y) png_write_row(png, job->rows.data() + y * job->row_bytes);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
}

// Copied with memcpy because the address of a sample need not be aligned for a uint16_t.
uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Lays the samples out as PNG rows for `colour` at `depth`; false when a sample does not fit
// (a grey value past 2^depth - 1, a colour not in the palette).
bool png_rows(const SampleView& v, int colour, int depth, const Palette* palette, std::vector<uint8_t>& rows,
              size_t& row_bytes) {
    // A palette picture takes one index per pixel, however many channels its colours have.
    const size_t samples_per_row = static_cast<size_t>(v.width) * (colour == PNG_COLOR_TYPE_PALETTE ? 1 : v.channels);
    row_bytes = samples_per_row * (depth == 16 ? 2 : 1);
    rows.resize(row_bytes * static_cast<size_t>(v.height));
    // A stride of 0 means rows without gaps; any other value is the distance between rows in
    // bytes.
    const size_t in_row = v.stride != 0 ? v.stride : static_cast<size_t>(v.width) * v.channels * (v.depth / 8);
    std::unordered_map<uint32_t, uint8_t> index_of;
    // Goes from the last entry to the first, so that of equal colours the lowest index stays in
    // the map. With red at 0 and 2, red is written as 0, the index that read_png accepts.
    if (palette != nullptr)
        for (uint32_t i = palette->entries; i-- > 0;) index_of[colour_key(palette->colour[i], palette->channels)] = static_cast<uint8_t>(i);
    // The largest value the depth can hold, such as 15 at 4 bits. At 8 bits 0xFFFF lets every byte
    // through.
    const uint32_t limit = depth < 8 ? (1u << depth) - 1 : 0xFFFF;
    for (int32_t y = 0; y < v.height; ++y) {
        const uint8_t* in = static_cast<const uint8_t*>(v.samples) + static_cast<size_t>(y) * in_row;
        uint8_t* out = rows.data() + static_cast<size_t>(y) * row_bytes;
        if (palette != nullptr) {
            // Remembers the colour of the pixel before, so a run of equal pixels costs one lookup
            // in the map. It starts afresh in each row.
            uint32_t last_key = 0;
            uint8_t last_index = 0;
            bool have_last = false;
            for (int32_t x = 0; x < v.width; ++x) {
                const uint32_t key = colour_key(in + static_cast<size_t>(x) * v.channels, v.channels);
                if (!have_last || key != last_key) {
                    const auto found = index_of.find(key);
                    if (found == index_of.end()) return false;
                    last_key = key;
                    last_index = found->second;
                    have_last = true;
                }
                out[x] = last_index;
            }
        } else if (v.depth == 16) {
            for (size_t i = 0; i < samples_per_row; ++i) {
                // Samples are in the machine's byte order, while PNG wants the high byte first:
                // 0x1234 is written as 0x12, 0x34.
                const uint16_t s = load16(in + 2 * i);
                out[2 * i] = static_cast<uint8_t>(s >> 8);
                out[2 * i + 1] = static_cast<uint8_t>(s);
            }
        } else {
            for (size_t i = 0; i < samples_per_row; ++i) {
                // A 2 in a 1-bit picture would lose its upper bit when packed, so it is reported
                // rather than written as another value.
                if (in[i] > limit) return false;
                out[i] = in[i];
            }
        }
    }
    return true;
}


// The scanline layout an IHDR chunk's data say; false for a colour type and depth PNG does not have.
bool scan_layout_of(const uint8_t* ihdr, ScanLayout& layout, int& colour, int& depth) {
    colour = ihdr[9];
    depth = ihdr[8];
    const uint32_t channels = colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_PALETTE ? 1
                              : colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : colour == PNG_COLOR_TYPE_RGB ? 3
                              : colour == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 0;
    // Depths below 8 exist for the single-channel types alone, grey and palette; a palette with 16
    // bits is ruled out in the next test.
    const bool depth_ok = depth == 16 || depth == 8 || ((depth == 1 || depth == 2 || depth == 4) && channels == 1);
    if (channels == 0 || !depth_ok || (colour == PNG_COLOR_TYPE_PALETTE && depth == 16) || ihdr[12] > 1) return false;
    layout.width = get_be32(ihdr);
    layout.height = get_be32(ihdr + 4);
    // Bits of a whole pixel: 48 for RGB at 16 bits, 1 for grey at 1 bit.
    layout.bits_per_pixel = channels * static_cast<uint32_t>(depth);
    layout.interlaced = ihdr[12] == 1;
    return true;
}

// The filtered scanlines of the samples: laid out as `chunks`' IHDR says (a palette picture's
// colours as their indices), each scanline filtered with its type. False when the samples do not
// fit the header.
bool filtered_scanlines(const SampleView& view, const std::vector<FrameRecord>& chunks, const uint8_t* filters,
                        std::vector<uint8_t>& scan) {
    // Without a kept IHDR there is no layout to follow, so there are no scanlines to make.
    const FrameRecord* header = find_header(chunks);
    if (header == nullptr) return false;
    const uint8_t* ihdr = header->data.data() + 4;
    ScanLayout layout;
    int colour = 0;
    int depth = 0;
    Palette palette;
    const bool has_palette = ihdr[9] == PNG_COLOR_TYPE_PALETTE;
    if (!scan_layout_of(ihdr, layout, colour, depth) || (has_palette && !read_palette(chunks, palette))) return false;
    uint32_t channels = 0;
    uint32_t sample_depth = 0;
    // The sides and the kind of sample must agree before png_rows runs, since it walks the view by
    // these sizes and does not compare them with the header.
    if (!kind_of_header(ihdr, palette.channels == 4, channels, sample_depth) || channels != view.channels ||
        sample_depth != view.depth || layout.width != static_cast<uint32_t>(view.width) ||
        layout.height != static_cast<uint32_t>(view.height))
        return false;
    std::vector<uint8_t> rows;
    size_t row_bytes = 0;
    if (!png_rows(view, colour, depth, has_palette ? &palette : nullptr, rows, row_bytes)) return false;
    // Packing comes before filtering, because PNG filters work on the packed bytes; the filtering
    // is then done in place in scan. filters must hold the types for this layout.
    scan.resize(static_cast<size_t>(scanline_bytes(layout)));
    pack_scanlines(layout, rows.data(), row_bytes, scan.data());
    filter_scanlines(layout, filters, scan.data());
    return true;
}

// The PNG file of `chunks` (png_chunk_before and png_chunk_after records in file order) with the
// image data `z` cut into chunks of `sizes` between them, IEND, then `trailing`.
void assemble_png(const std::vector<FrameRecord>& chunks, const uint8_t* z, const std::vector<uint32_t>& sizes,
                  const std::vector<uint8_t>& trailing, std::vector<uint8_t>& png) {
    // Replaces whatever png held before.
    png.assign(SIGNATURE, SIGNATURE + sizeof SIGNATURE);
    bool image_written = false;
    std::vector<uint8_t> body;
    // Moves z forward chunk by chunk, so sizes must not add up to more than the stream holds.
    // plan_png_rebuild takes both from the same chunks, and rebuild_png compares the lengths
    // before it calls.
    auto put_image = [&]() {
        for (const uint32_t size : sizes) {
            body.resize(4 + static_cast<size_t>(size));
            std::memcpy(body.data(), "IDAT", 4);
            // An IDAT without data is still written as a chunk of its own. The copy is skipped for
            // it because z may be null when the whole stream is empty.
            if (size > 0) std::memcpy(body.data() + 4, z, size);
            put_chunk(png, body.data(), body.size());
            z += size;
        }
        image_written = true;
    };
    for (const FrameRecord& record : chunks) {
        if ((record.kind != RecordKind::png_chunk_before && record.kind != RecordKind::png_chunk_after) ||
            record.data.size() < 4)
            continue;
        // The first record from behind the image data brings the IDATs out ahead of it. When there
        // is no such record, they follow after the loop.
        if (record.kind == RecordKind::png_chunk_after && !image_written) put_image();
        put_chunk(png, record.data.data(), record.data.size());
    }
    if (!image_written) put_image();
    png.insert(png.end(), IEND_CHUNK, IEND_CHUNK + sizeof IEND_CHUNK);
    png.insert(png.end(), trailing.begin(), trailing.end());
}
}  // namespace

bool has_png_signature(const uint8_t* data, size_t size) { return size >= 8 && std::memcmp(data, SIGNATURE, 8) == 0; }

// The chunks that read_png keeps even without metadata: header, palette, transparency and the
// animation chunks. type is compared as four bytes and needs no closing zero.
bool is_picture_png_chunk(const char type[4]) {
    for (const char* kept : {"IHDR", "PLTE", "tRNS", "acTL", "fcTL", "fdAT"})
        if (std::memcmp(kept, type, 4) == 0) return true;
    return false;
}

uint32_t png_header_depth(const std::vector<FrameRecord>& chunks) {
    const FrameRecord* ihdr = find_header(chunks);
    if (ihdr == nullptr) return 0;
    // The samples of a palette picture are its colours at 8 bits, even when the indices have
    // fewer. Other pictures give the header's own depth, such as 1 or 16; the 4 skips the chunk
    // type.
    return ihdr->data[4 + 9] == PNG_COLOR_TYPE_PALETTE ? 8 : ihdr->data[4 + 8];
}

// Checks the chunks, keeps them as records, decodes the pixels and turns them into samples.
// png_damaged stands for a broken file, png_not_coded for one whose picture cannot be held in this
// form although the file may be sound. On every error picture is left empty.
Status read_png(const uint8_t* data, size_t size, bool keep_metadata, PngPicture& picture, const std::string& name) {
    picture = PngPicture{};
    if (!has_png_signature(data, size)) return tpz_error(TpzError::png_damaged, name);
    Walk walk;
    Status s = walk_chunks(data, size, walk, name);
    if (!s.ok) return s;
    // Behind the signature come 4 bytes of length and 4 of type; walk_chunks has made sure that a
    // 13-byte IHDR stands there.
    const uint8_t* ihdr = data + 8 + 8;
    const uint32_t width = get_be32(ihdr);
    const uint32_t height = get_be32(ihdr + 4);
    // PNG allows sides of 1 to 2^31 - 1, so anything else is damage, whereas 65536 is valid PNG
    // and falls to the next test.
    if (width > 0x7FFFFFFF || height > 0x7FFFFFFF || width == 0 || height == 0) return tpz_error(TpzError::png_damaged, name);
    // Sides over the archive's limit: the file is kept as it is.
    if (width > MAX_SIDE || height > MAX_SIDE) return tpz_error(TpzError::png_not_coded, name);
    // Data inside IEND has no record to keep it: so is the file.
    if (walk.end_data != 0) return tpz_error(TpzError::png_not_coded, name);
    // The chunks as records; the stream for libpng from IHDR, PLTE and the image data.
    ReadJob job;
    job.image_bytes = walk.image_bytes;
    job.segments.push_back(Segment{SIGNATURE, sizeof SIGNATURE});
    for (size_t i = 0; i < walk.chunks.size(); ++i) {
        const size_t at = walk.chunks[i];
        const uint32_t length = get_be32(data + at);
        const uint8_t* type = data + at + 4;
        const bool image = i >= walk.first_image && i < walk.first_image + walk.image_count;
        // Whole chunks go in, with length and CRC, because libpng parses them itself.
        if (image || is_type(type, "IHDR") || is_type(type, "PLTE"))
            job.segments.push_back(Segment{data + at, CHUNK_OVERHEAD + static_cast<size_t>(length)});
        if (image || (!keep_metadata && !is_picture_png_chunk(reinterpret_cast<const char*>(type)))) continue;
        FrameRecord record;
        // No record marks the image data itself: the change from before to after is what tells the
        // writers where the IDATs belong.
        record.kind = i < walk.first_image ? RecordKind::png_chunk_before : RecordKind::png_chunk_after;
        // Kept from the type on; put_chunk works out the length and CRC again when writing.
        record.data.assign(type, type + 4 + length);
        picture.chunks.push_back(std::move(record));
    }
    job.segments.push_back(Segment{IEND_CHUNK, sizeof IEND_CHUNK});
    run_png_read(&job);
    if (job.failed) {
        picture = PngPicture{};
        return tpz_error(TpzError::png_damaged, name);
    }
    picture.width = static_cast<int32_t>(job.width);
    picture.height = static_cast<int32_t>(job.height);
    picture.interlaced = job.interlace != PNG_INTERLACE_NONE;
    picture.trailing.assign(data + walk.end, data + size);
    const size_t pixels = static_cast<size_t>(job.width) * job.height;
    if (job.colour == PNG_COLOR_TYPE_PALETTE) {
        Palette palette;
        if (!read_palette(picture.chunks, palette)) {
            picture = PngPicture{};
            return tpz_error(TpzError::png_damaged, name);
        }
        // Each used index must be the first of its colour, so that the colours lead back to it.
        uint8_t first[256];
        // A palette of red, blue, red gives first = 0, 1, 0. A pixel with index 2 would come back
        // from png_rows as 0, so such a picture is not coded; a repeated colour that no pixel uses
        // does no harm.
        for (uint32_t i = 0; i < palette.entries; ++i) {
            first[i] = static_cast<uint8_t>(i);
            for (uint32_t j = 0; j < i; ++j)
                if (colour_key(palette.colour[j], palette.channels) == colour_key(palette.colour[i], palette.channels)) {
                    first[i] = static_cast<uint8_t>(j);
                    break;
                }
        }
        picture.channels = palette.channels;
        picture.samples.resize(pixels * palette.channels);
        uint8_t* out = picture.samples.data();
        for (size_t i = 0; i < pixels; ++i) {
            // Unpacked palette rows are one byte per pixel without gaps, so one counter runs
            // through the whole picture.
            const uint8_t index = job.rows[i];
            // The range test has to come first: first is filled for the palette's own entries and
            // no further.
            if (index >= palette.entries || first[index] != index) {
                picture = PngPicture{};
                return tpz_error(TpzError::png_not_coded, name);
            }
            std::memcpy(out, palette.colour[index], palette.channels);
            out += palette.channels;
        }
        return status_ok();
    }
    // Palette pictures have returned above, so what is not grey, grey with alpha or RGB is RGB
    // with alpha.
    const uint32_t header_channels = job.colour == PNG_COLOR_TYPE_GRAY ? 1 : job.colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                     : job.colour == PNG_COLOR_TYPE_RGB ? 3 : 4;
    picture.channels = header_channels;
    picture.depth = job.depth == 16 ? 16 : 8;
    if (picture.depth == 8) {
        // The decoded rows already are the samples. Grey below 8 bits keeps its small values, and
        // the kept IHDR tells their depth.
        picture.samples = std::move(job.rows);
        return status_ok();
    }
    picture.samples.resize(job.rows.size());
    for (size_t i = 0; i < job.rows.size(); i += 2) {
        // From PNG's high byte first to the machine's order, the reverse of png_rows: 0x12, 0x34
        // becomes 0x1234.
        const uint16_t s = static_cast<uint16_t>(job.rows[i] << 8 | job.rows[i + 1]);
        std::memcpy(&picture.samples[i], &s, 2);
    }
    return status_ok();
}

// Goes one of three ways. Rebuild records lead to rebuild_png, where stored plays no part. A kept
// IHDR decides depth and colour type, and the kept chunks are placed around freshly coded image
// data. Without an IHDR the header follows from the samples' kind, and libpng writes the other
// chunks itself.
Status write_png(const SampleView& samples, const std::vector<FrameRecord>& chunks, const std::vector<uint8_t>& trailing,
                 std::vector<uint8_t>& png, const std::string& name, bool stored) {
    if (has_png_rebuild(chunks)) return rebuild_png(samples, chunks, trailing, png, name);
    png.clear();
    WriteJob job;
    job.stored = stored;
    job.width = static_cast<png_uint_32>(samples.width);
    job.height = static_cast<png_uint_32>(samples.height);
    const FrameRecord* header = find_header(chunks);
    const Status misfit = status_error(ErrorCode::invalid_argument, "samples do not fit the PNG header");
    Palette palette;
    bool has_palette = false;
    if (header != nullptr) {
        const uint8_t* ihdr = header->data.data() + 4;
        has_palette = ihdr[9] == PNG_COLOR_TYPE_PALETTE;
        if (has_palette && !read_palette(chunks, palette)) return misfit;
        uint32_t channels = 0;
        uint32_t depth = 0;
        if (!kind_of_header(ihdr, palette.channels == 4, channels, depth) || get_be32(ihdr) != job.width ||
            get_be32(ihdr + 4) != job.height || channels != samples.channels || depth != samples.depth)
            return misfit;
        // The depth in the header, which may be 4 where samples.depth says 8; png_rows checks that
        // the values fit.
        job.depth = ihdr[8];
        job.colour = ihdr[9];
        // The alphas are left out because libpng's own palette chunk is not used: PLTE and tRNS
        // reach the file as kept records.
        for (uint32_t i = 0; has_palette && i < palette.entries; ++i)
            job.palette.push_back(png_color{palette.colour[i][0], palette.colour[i][1], palette.colour[i][2]});
    } else {
        // Indexed by the number of channels; entry 0 is a filler that the range test below keeps
        // from being used.
        static const int COLOURS[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                       PNG_COLOR_TYPE_RGB_ALPHA};
        if (samples.channels < 1 || samples.channels > 4) return misfit;
        job.colour = COLOURS[samples.channels];
        job.depth = static_cast<int>(samples.depth);
        for (const FrameRecord& record : chunks) {
            if ((record.kind != RecordKind::png_chunk_before && record.kind != RecordKind::png_chunk_after) ||
                record.data.size() < 4)
                continue;
            png_unknown_chunk chunk{};
            std::memcpy(chunk.name, record.data.data(), 4);
            chunk.name[4] = 0;
            // The pointer leads into the caller's record, which stays alive through run_png_write.
            chunk.data = const_cast<png_bytep>(record.data.data() + 4);  // libpng copies it
            chunk.size = record.data.size() - 4;
            // Tells libpng on which side of the image data to write the chunk.
            chunk.location = record.kind == RecordKind::png_chunk_after ? PNG_AFTER_IDAT : PNG_HAVE_IHDR;
            job.chunks.push_back(chunk);
        }
    }
    if (!png_rows(samples, job.colour, job.depth, has_palette ? &palette : nullptr, job.rows, job.row_bytes)) return misfit;
    std::vector<uint8_t> fresh;
    // With a kept header, libpng's file is an intermediate from which just the IDATs are taken;
    // without one it is the result itself.
    job.png = header != nullptr ? &fresh : &png;
    run_png_write(&job);
    if (job.failed) {
        png.clear();
        return status_error(ErrorCode::write_failed, name);
    }
    if (header == nullptr) return status_ok();
    // The kept chunks in their places around the image data that libpng has just coded.
    png.insert(png.end(), SIGNATURE, SIGNATURE + sizeof SIGNATURE);
    bool image_written = false;
    auto put_image = [&]() {
        // Walks the file that libpng has just written, so the lengths are used as they stand.
        // Behind IEND at equals the size, the difference is 0 and the loop ends.
        for (size_t at = 8; fresh.size() - at >= CHUNK_OVERHEAD;) {
            const size_t length = get_be32(fresh.data() + at);
            if (is_type(fresh.data() + at + 4, "IDAT"))
                png.insert(png.end(), fresh.begin() + static_cast<ptrdiff_t>(at),
                           fresh.begin() + static_cast<ptrdiff_t>(at + CHUNK_OVERHEAD + length));
            at += CHUNK_OVERHEAD + length;
        }
        image_written = true;
    };
    for (const FrameRecord& record : chunks) {
        if ((record.kind != RecordKind::png_chunk_before && record.kind != RecordKind::png_chunk_after) ||
            record.data.size() < 4)
            continue;
        if (record.kind == RecordKind::png_chunk_after && !image_written) put_image();
        // The new image data is not interlaced, so an IHDR that says otherwise is changed in a
        // copy, and put_chunk gives it a matching CRC. Comparing addresses works because header
        // points into this same vector.
        if (&record == header && record.data[4 + 12] != PNG_INTERLACE_NONE) {
            std::vector<uint8_t> plain = record.data;
            plain[4 + 12] = PNG_INTERLACE_NONE;
            put_chunk(png, plain.data(), plain.size());
        } else {
            put_chunk(png, record.data.data(), record.data.size());
        }
    }
    if (!image_written) put_image();
    png.insert(png.end(), IEND_CHUNK, IEND_CHUNK + sizeof IEND_CHUNK);
    png.insert(png.end(), trailing.begin(), trailing.end());
    return status_ok();
}

}  // namespace tilepress::detail

namespace tilepress::detail {

// Finds out whether everything except the deflate coding can be reproduced from picture, which
// must come from read_png on the same bytes. An ok status with plan.ready unset means that it
// cannot; errors are left for a damaged file or a lack of memory. If read_png dropped a chunk as
// metadata, the comparison at the end fails and there is no plan.
Status plan_png_rebuild(const uint8_t* data, size_t size, const PngPicture& picture, PngRebuildPlan& plan,
                        const std::string& name) {
    plan = PngRebuildPlan{};
    Walk walk;
    Status s = walk_chunks(data, size, walk, name);
    if (!s.ok) return s;
    const FrameRecord* header = find_header(picture.chunks);
    ScanLayout layout;
    int colour = 0;
    int depth = 0;
    if (header == nullptr || !scan_layout_of(header->data.data() + 4, layout, colour, depth)) return status_ok();
    // The image data as one stream, and the chunks' sizes.
    PngRebuild& rebuild = plan.rebuild;
    std::vector<uint8_t>& z = plan.z;
    z.reserve(static_cast<size_t>(walk.image_bytes));
    for (size_t i = walk.first_image; i < walk.first_image + walk.image_count; ++i) {
        const size_t at = walk.chunks[i];
        const uint32_t length = get_be32(data + at);
        // The cuts between IDATs are the encoder's choice and do not follow from the stream, so
        // their sizes are recorded.
        rebuild.chunks.push_back(length);
        z.insert(z.end(), data + at + 8, data + at + 8 + length);
    }
    // Inflated: exactly the scanlines, the stream ending with the last chunk.
    const uint64_t scan_size = scanline_bytes(layout);
    // Bounds the memory by what the stream could expand to. zlib counts its buffers in 32 bits,
    // and scan_size stays below UINT32_MAX so that the spare byte added next still fits.
    if (scan_size > DEFLATE_MAX_RATIO * z.size() + 1024 || z.size() > UINT32_MAX || scan_size >= UINT32_MAX)
        return status_ok();
    std::vector<uint8_t>& inflated = plan.scan;
    // The spare byte shows up a stream that holds too much: it then either fills the buffer
    // without ending or gives a total_out other than scan_size.
    inflated.resize(static_cast<size_t>(scan_size) + 1);
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return allocation_failure();
    stream.next_in = z.data();
    stream.avail_in = static_cast<uInt>(z.size());
    stream.next_out = inflated.data();
    stream.avail_out = static_cast<uInt>(inflated.size());
    const int r = inflate(&stream, Z_FINISH);
    // The total_in test refuses bytes in the IDATs behind the end of the stream, which coding the
    // scanlines again would not bring back.
    const bool whole = r == Z_STREAM_END && stream.total_in == z.size() && stream.total_out == scan_size;
    inflateEnd(&stream);
    if (!whole) return status_ok();
    // Takes the spare byte off, so that the comparison with scan and the later search see exactly
    // the scanlines.
    inflated.pop_back();
    if (!read_scanline_filters(layout, inflated.data(), inflated.size(), rebuild.filters)) return status_ok();
    // The samples must lead back to these very scanlines (bits past a row's end, a palette's
    // repeated colours and the like would not).
    std::vector<uint8_t> scan;
    if (!filtered_scanlines(sample_view(picture), picture.chunks, rebuild.filters.data(), scan) || scan != inflated)
        return status_ok();
    // Everything but the image data must come back as it was: checked on the file put together
    // around the original stream.
    std::vector<uint8_t> again;
    assemble_png(picture.chunks, z.data(), rebuild.chunks, picture.trailing, again);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) return status_ok();
    // Taken over the whole file; rebuild_png compares its result with it as the last test.
    rebuild.file_checksum = checksum_bytes(data, size);
    // Kept for the message that rebuild_png gives when its result differs.
    rebuild.deflate_library = zlib_version_text();
    plan.ready = true;
    return status_ok();
}

// The costly half, kept apart from the plan: it passes the scanlines and the original stream to
// find_deflate_settings, with plan.rebuild.settings to receive the result. looked without found
// means that the search ran and had no success; neither is set when the plan was not ready.
bool search_png_rebuild(PngRebuildPlan& plan, PngRebuildSearch& search) {
    search = PngRebuildSearch{};
    if (!plan.ready) return false;
    search.looked = true;
    search.found = find_deflate_settings(plan.scan.data(), plan.scan.size(), plan.z.data(), plan.z.size(),
                                         plan.rebuild.settings, search.trials);
    return search.found;
}

// Plan, search and records in one call. An ok status does not say that records were added;
// search.found does.
Status find_png_rebuild(const uint8_t* data, size_t size, const PngPicture& picture, std::vector<FrameRecord>& records,
                        PngRebuildSearch& search, const std::string& name) {
    PngRebuildPlan plan;
    const Status s = plan_png_rebuild(data, size, picture, plan, name);
    if (s.ok && search_png_rebuild(plan, search)) put_rebuild_records(plan.rebuild, records);
    return s;
}

// A single rebuild record is enough to send write_png to rebuild_png, which checks whether the set
// can be used.
bool has_png_rebuild(const std::vector<FrameRecord>& records) {
    for (const FrameRecord& r : records)
        if (is_rebuild_record(r.kind)) return true;
    return false;
}

// Repeats the encoder's steps: samples to filtered scanlines, deflate with the recorded settings,
// then the chunks cut at the recorded sizes. png is filled only when the result has the recorded
// checksum and is empty after every error.
Status rebuild_png(const SampleView& samples, const std::vector<FrameRecord>& records,
                   const std::vector<uint8_t>& trailing, std::vector<uint8_t>& png, const std::string& name) {
    png.clear();
    const Status damaged = status_error(ErrorCode::frame_damaged, name);
    std::vector<FrameRecord> chunks;
    for (const FrameRecord& r : records)
        if (r.kind == RecordKind::png_chunk_before || r.kind == RecordKind::png_chunk_after) chunks.push_back(r);
    const FrameRecord* header = find_header(chunks);
    ScanLayout layout;
    int colour = 0;
    int depth = 0;
    PngRebuild rebuild;
    if (header == nullptr || !scan_layout_of(header->data.data() + 4, layout, colour, depth) ||
        read_rebuild_records(records, layout, rebuild) != RebuildRecords::ok)
        return damaged;
    // Summed in 64 bits, so that many 32-bit sizes cannot wrap to a small total.
    uint64_t total = 0;
    for (const uint32_t size : rebuild.chunks) total += size;
    const uint64_t scan_size = scanline_bytes(layout);
    // The sizes come from the records, so their sum is held against a limit derived from the
    // scanlines before it is passed on to deflate_with.
    if (total > deflate_limit(scan_size)) return damaged;
    std::vector<uint8_t> scan;
    if (!filtered_scanlines(samples, chunks, rebuild.filters.data(), scan)) return damaged;
    std::vector<uint8_t> z;
    const bool deflated = deflate_with(rebuild.settings, scan.data(), scan.size(), static_cast<size_t>(total), z);
    // assemble_png reads total bytes from z, so the lengths have to agree first.
    if (deflated && z.size() == total) assemble_png(chunks, z.data(), rebuild.chunks, trailing, png);
    // The order of the tests matters: the checksum is taken only when png has been put together.
    if (!deflated || z.size() != total || checksum_bytes(png.data(), png.size()) != rebuild.file_checksum) {
        png.clear();
        Status s = tpz_error(TpzError::png_rebuild_differs, name);
        // Removes the last character so that the explanation continues the same line; the message
        // must not be empty here.
        s.message.pop_back();
        s.message += " (the frame was written with zlib " + (rebuild.deflate_library.empty() ? "?" : rebuild.deflate_library) +
                     ", this is zlib " + zlib_version_text() + "); its pixels are intact: -o NAME.ppm restores them\n";
        return s;
    }
    return status_ok();
}

}  // namespace tilepress::detail
