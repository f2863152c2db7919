// One interface over the plane coders; zstd comes from libzstd where it is built in.
#include "coders/coding.hpp"

#include <algorithm>
#include <cstring>

#if TILEPRESS_HAVE_ZSTD
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>
#endif

#include "coders/zstd_coder.hpp"
#include "common/status.hpp"

namespace tilepress::detail {

namespace {

// The cast widens y before multiplying, so the offset of a late row does not overflow 32 bits. The
// stride may exceed the row's own bytes: the chooser passes twice the row length to visit every
// other row of its buffer.
const uint8_t* row_of(const PlaneView& p, int32_t y) { return p.data + static_cast<size_t>(y) * p.stride; }

// The plane's rows packed one after another (a copy only when they are not packed already).
const uint8_t* packed(const PlaneView& p, std::vector<uint8_t>& copy) {
    const size_t row = plane_row_bytes(p);
    // One row or none counts as packed whatever its stride. The result points either into the
    // plane or into `copy`, so both must outlive its use.
    if (p.stride == row || p.rows <= 1) return p.data;
    copy.resize(row * static_cast<size_t>(p.rows));
    for (int32_t y = 0; y < p.rows; ++y) std::memcpy(copy.data() + y * row, row_of(p, y), row);
    return copy.data();
}

// An RGB plane goes to the archive with its stride as it is. Grey is first spread into a packed
// RGB buffer, and decode_plane takes it back from the green bytes.
Status as_image(const PlaneView& p, std::vector<uint8_t>& out, const Options& options, const std::string& name) {
    if (p.channels == 3) return compress_image_strided(p.data, p.width, p.rows, p.stride, out, name, options);
    // One channel as grey: the value in green, red and blue 0 (their planes are runs of one byte).
    std::vector<uint8_t> rgb(3 * static_cast<size_t>(p.width) * static_cast<size_t>(p.rows), 0);
    size_t at = 1;  // an index, not a pointer: the buffer of an empty plane is null
    for (int32_t y = 0; y < p.rows; ++y) {
        const uint8_t* row = row_of(p, y);
        // `at` runs on from row to row because rgb has no padding: the pixel x of row y lands at 3
        // * (y * width + x) + 1, so the first three values go to 1, 4 and 7.
        for (int32_t x = 0; x < p.width; ++x, at += 3) rgb[at] = row[x];
    }
    return compress_image(rgb.data(), p.width, p.rows, out, name, options);
}

#if TILEPRESS_HAVE_ZSTD
// A zstd block is a frame without the magic number, content size, checksum or dictionary id:
// the picture's band record carries the sizes, the frame the checksum.
// The worker's decoder, made on first use and reset for a new block: magicless blocks, windows
// no larger than a block may ask for. Null when it cannot be made.
ZSTD_DCtx* ready_decoder(void*& slot) {
    // The decoder stays in the caller's slot, and the owner of that slot (a CoderScratch or a
    // RowStream) frees it in its destructor.
    if (slot == nullptr) slot = ZSTD_createDCtx();
    ZSTD_DCtx* d = static_cast<ZSTD_DCtx*>(slot);
    if (d == nullptr) return nullptr;
    // Resetting the session drops whatever a failed or half-read block left behind. It clears the
    // parameters too, so the two below must be set again after it, each time.
    ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
    // This must agree with the format set in row_encoder_open: a decoder in the standard format
    // would look for a magic number that the blocks do not carry.
    ZSTD_DCtx_setParameter(d, ZSTD_d_format, ZSTD_f_zstd1_magicless);
    ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, ZSTD_MAX_WINDOW_LOG);
    return d;
}

Status zstd_restore(const uint8_t* data, size_t size, uint8_t* out, size_t out_size, CoderScratch& scratch,
                    const std::string& name) {
    ZSTD_DCtx* d = ready_decoder(scratch.decompress);
    if (d == nullptr) return allocation_failure();
    ZSTD_inBuffer in{data, size, 0};
    ZSTD_outBuffer o{out, out_size, 0};
    // One call and no loop: the input and the room for the output are both handed over whole, so
    // anything unfinished after it counts as damage.
    const size_t r = ZSTD_decompressStream(d, &o, &in);
    // Running out of memory is kept apart from a bad block, so that a caller does not take a good
    // file for a damaged one.
    if (ZSTD_isError(r)) {
        return ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ? allocation_failure()
                                                                     : status_error(ErrorCode::frame_damaged, name);
    }
    // The whole block used, the frame finished (r == 0) and the plane filled exactly.
    if (r != 0 || in.pos != size || o.pos != out_size) return status_error(ErrorCode::frame_damaged, name);
    return status_ok();
}
#else
Status zstd_restore(const uint8_t*, size_t, uint8_t*, size_t, CoderScratch&, const std::string& name) {
    return status_error(ErrorCode::coder_unavailable, name);  // the WebAssembly build says so
}
#endif

}  // namespace

CoderScratch::~CoderScratch() {
#if TILEPRESS_HAVE_ZSTD
    // zstd's free functions accept null, so a scratch that never coded or never decoded needs no
    // test here.
    ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(compress));
    ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(decompress));
#endif
}

#if TILEPRESS_HAVE_ZSTD
bool zstd_codings_available() { return true; }
#else
bool zstd_codings_available() { return false; }  // the WebAssembly build
#endif

// same_as_high is the one coding without bytes of its own: encode_plane leaves its output empty,
// and decode_plane copies the high plane and takes any byte present as damage.
bool codes_values(LayerCoding coding) { return coding != LayerCoding::same_as_high; }

namespace {

// The palette coding: a byte (entries less 1), the entries (channels bytes each, in the order
// they first occur), then a zstd block of one index byte a pixel, rows as they are.
Status encode_palette(const PlaneView& p, std::vector<uint8_t>& out, const CoderSettings& settings,
                      CoderScratch& scratch, const std::string& name) {
    std::vector<uint8_t> colours;
    std::vector<uint8_t> indices;
    // palette_of also refuses a plane without pixels, so from here on there is at least one entry
    // and the count less 1 below cannot wrap.
    if (!palette_of(p, colours, indices)) return status_error(ErrorCode::invalid_argument, "more than 256 colours");
    std::vector<uint8_t> block;
    RowEncoder encoder;
    CoderSettings plain = settings;
    plain.filters = FilterChoice::none;
    // The indices are coded as a plane of one channel, whatever the channels of the colours. The
    // block is built apart from `out`, which is only filled once the block is complete.
    Status s = row_encoder_open(encoder, LayerCoding::zstd, p.width, 1, p.rows, plain, scratch, block);
    for (int32_t y = 0; s.ok && y < p.rows; ++y)
        s = row_encoder_add(encoder, indices.data() + static_cast<size_t>(y) * static_cast<size_t>(p.width));
    if (s.ok) s = row_encoder_finish(encoder);
    if (!s.ok) return s;
    (void)name;
    out.clear();
    out.reserve(1 + colours.size() + block.size());
    // 1 to 256 entries become 0 to 255, which fits the byte. Two RGB colours give 6 / 3 - 1 = 1,
    // and the zstd block then starts at offset 1 + 6 = 7.
    out.push_back(static_cast<uint8_t>(colours.size() / p.channels - 1));
    out.insert(out.end(), colours.begin(), colours.end());
    out.insert(out.end(), block.begin(), block.end());
    return status_ok();
}

}  // namespace

// Fills `colours` in order of first occurrence and `indices` with one byte a pixel, rows packed.
// On false both may be partly filled and are not to be used.
bool palette_of(const PlaneView& p, std::vector<uint8_t>& colours, std::vector<uint8_t>& indices) {
    colours.clear();
    indices.resize(static_cast<size_t>(p.width) * static_cast<size_t>(p.rows));
    if (p.channels != 1 && p.channels != 3) return false;
    // An open-addressed table of 1024 slots for at most 256 colours (each 24 bits, or 8).
    uint32_t keys[1024];
    // Left uninitialised on purpose: a value is read only from a slot whose key has been set, and
    // the two are written together.
    uint8_t values[1024];
    // Every slot becomes UINT32_MAX, the mark of an empty one. No colour can equal it, since keys
    // have at most 24 bits.
    std::memset(keys, 0xff, sizeof keys);
    uint32_t count = 0;
    // The same impossible key, so the first pixel always goes through the table.
    uint32_t last_key = UINT32_MAX;
    uint8_t last_value = 0;
    size_t at = 0;
    for (int32_t y = 0; y < p.rows; ++y) {
        const uint8_t* row = row_of(p, y);
        for (int32_t x = 0; x < p.width; ++x, ++at) {
            const uint8_t* px = row + static_cast<size_t>(x) * p.channels;
            const uint32_t key = p.channels == 3 ? (uint32_t{px[0]} << 16 | uint32_t{px[1]} << 8 | px[2]) : px[0];
            // Within a run of one colour the last index is used again without a lookup.
            if (key != last_key) {
                // The shift keeps the top 10 bits of the product, a slot from 0 to 1023. The
                // probing below always ends, because at most 256 of the 1024 slots are ever taken.
                uint32_t h = (key * 2654435761u) >> 22;
                while (keys[h] != key && keys[h] != UINT32_MAX) h = (h + 1) & 1023;
                if (keys[h] == UINT32_MAX) {
                    // Tested before the insertion: the 256th colour gets index 255, and the 257th
                    // ends the search before an index could overflow its byte.
                    if (count == 256) return false;
                    keys[h] = key;
                    values[h] = static_cast<uint8_t>(count++);
                    colours.insert(colours.end(), px, px + p.channels);
                }
                last_key = key;
                last_value = values[h];
            }
            indices[at] = last_value;
        }
    }
    return count > 0;
}

Status encode_plane(LayerCoding coding, const PlaneView& p, std::vector<uint8_t>& out, const CoderSettings& settings,
                    CoderScratch& scratch, const std::string& name) {
    out.clear();
    const size_t row = plane_row_bytes(p);
    const size_t bytes = row * static_cast<size_t>(p.rows);
    std::vector<uint8_t> copy;
    switch (coding) {
        case LayerCoding::image:
            return as_image(p, out, settings.options, name);
        case LayerCoding::same_as_high:
            return status_ok();
        case LayerCoding::bytes:
            return compress_bytes(packed(p, copy), bytes, out, settings.options);
        case LayerCoding::bytes_up: {
            // Each row less the row above it, modulo 256; the first row stays as it is. A value of
            // 3 under 250 is stored as 9, and decoding gives 250 + 9 = 259, which is 3 again in a
            // byte.
            std::vector<uint8_t> up(bytes);
            for (int32_t y = 0; y < p.rows; ++y) {
                const uint8_t* r = row_of(p, y);
                uint8_t* o = up.data() + y * row;
                if (y == 0) std::memcpy(o, r, row);
                else {
                    // The difference is taken from the plane's own row, not from `up`: the decoder
                    // has the restored row above at this point, which is the same bytes.
                    const uint8_t* a = row_of(p, y - 1);
                    for (size_t i = 0; i < row; ++i) o[i] = static_cast<uint8_t>(r[i] - a[i]);
                }
            }
            return compress_bytes(up.data(), bytes, out, settings.options);
        }
        case LayerCoding::zstd:
        case LayerCoding::zstd_rows: {
            RowEncoder encoder;
            Status s = row_encoder_open(encoder, coding, p.width, p.channels, p.rows, settings, scratch, out);
            for (int32_t y = 0; s.ok && y < p.rows; ++y) s = row_encoder_add(encoder, row_of(p, y));
            if (s.ok) s = row_encoder_finish(encoder);
            // The row encoder appends as it goes, so a failure midway would otherwise leave the
            // start of a block in `out`.
            if (!s.ok) out.clear();
            return s;
        }
        case LayerCoding::stored:
            out.resize(bytes);
            for (int32_t y = 0; y < p.rows; ++y) std::memcpy(out.data() + y * row, row_of(p, y), row);
            return status_ok();
        case LayerCoding::palette:
            return encode_palette(p, out, settings, scratch, name);
    }
    return status_error(ErrorCode::invalid_argument, "layer coding");
}

// `out` must hold width * rows * channels bytes, and `high`, where the coding needs it, as many.
// After a failure `out` may be partly written.
Status decode_plane(LayerCoding coding, const uint8_t* data, size_t size, int32_t width, int32_t rows,
                    uint32_t channels, const uint8_t* high, uint8_t* out, CoderScratch& scratch,
                    const std::string& name, const Options& options) {
    const size_t row = static_cast<size_t>(width) * channels;
    const size_t bytes = row * static_cast<size_t>(rows);
    switch (coding) {
        case LayerCoding::same_as_high:
            if (high == nullptr || size != 0) return status_error(ErrorCode::frame_damaged, name);
            // An empty plane may come with null pointers, which memcpy does not allow even for a
            // length of 0; the same guard recurs below.
            if (bytes > 0) std::memcpy(out, high, bytes);
            return status_ok();
        case LayerCoding::stored:
            if (size != bytes) return status_error(ErrorCode::frame_damaged, name);
            if (bytes > 0) std::memcpy(out, data, bytes);
            return status_ok();
        case LayerCoding::bytes:
        case LayerCoding::bytes_up: {
            std::vector<uint8_t> plane;
            const Status s = decompress_bytes(data, size, plane, name, options);
            // Lack of memory is passed on as it is; any other failure, or a wrong length, is
            // reported as damage.
            if (s.code == ErrorCode::out_of_memory) return s;
            if (!s.ok || plane.size() != bytes) return status_error(ErrorCode::frame_damaged, name);
            // Starts at the second row and runs forwards, so that the byte one row back has
            // already been restored when it is added.
            if (coding == LayerCoding::bytes_up)
                for (size_t i = row; i < bytes; ++i) plane[i] = static_cast<uint8_t>(plane[i] + plane[i - row]);
            if (bytes > 0) std::memcpy(out, plane.data(), bytes);
            return status_ok();
        }
        case LayerCoding::image: {
            // The archive's size is checked before it is restored: a damaged one reserves nothing.
            ImageInfo info;
            Status s = image_info(data, size, info, name);
            if (!s.ok) return s;
            if (info.width != width || info.height != rows) return status_error(ErrorCode::frame_damaged, name);
            Picture picture;
            s = decompress_image(data, size, picture, name, options);
            if (!s.ok) return s;
            // Checked again on the restored picture, because the copies below take their length
            // from the band's width and rows, not from the picture.
            if (picture.width != width || picture.height != rows) return status_error(ErrorCode::frame_damaged, name);
            if (channels == 3) {
                if (bytes > 0) std::memcpy(out, picture.rgb.data(), bytes);
                return status_ok();
            }
            // Grey was stored in the green channel by as_image, hence the offset of 1 in each
            // pixel.
            for (size_t i = 0; i < bytes; ++i) out[i] = picture.rgb[3 * i + 1];
            return status_ok();
        }
        case LayerCoding::zstd:
            return zstd_restore(data, size, out, bytes, scratch, name);
        case LayerCoding::zstd_rows: {
            // Every filtered row carries one leading filter byte: 4 rows of 10 RGB pixels restore
            // to 4 * 31 = 124 bytes here before they become 120 in `out`.
            scratch.rows.resize((row + 1) * static_cast<size_t>(rows));
            const Status s = zstd_restore(data, size, scratch.rows.data(), scratch.rows.size(), scratch, name);
            if (!s.ok) return s;
            // Rows go top to bottom because each is unfiltered in place against the one above it
            // in `out`, which must hold its final values by then.
            for (int32_t y = 0; y < rows; ++y) {
                const uint8_t* in = scratch.rows.data() + y * (row + 1);
                uint8_t* o = out + y * row;
                std::memcpy(o, in + 1, row);
                if (!unfilter_row(in[0], o, y > 0 ? o - row : nullptr, row, channels))
                    return status_error(ErrorCode::frame_damaged, name);
            }
            return status_ok();
        }
        case LayerCoding::palette: {
            // The entries, then the indices; an index past the entries is damage.
            if (size < 1 || (channels != 1 && channels != 3)) return status_error(ErrorCode::frame_damaged, name);
            // The byte holds the count less 1, so 0 means one entry and 255 means 256.
            const size_t entries = size_t{data[0]} + 1;
            const size_t head = 1 + entries * channels;
            // Tested before the entries are read, and before size - head below, which would wrap
            // round on a shorter block.
            if (size < head) return status_error(ErrorCode::frame_damaged, name);
            const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(rows);
            scratch.rows.resize(pixels);
            const Status s = zstd_restore(data + head, size - head, scratch.rows.data(), pixels, scratch, name);
            if (!s.ok) return s;
            const uint8_t* colours = data + 1;
            for (size_t i = 0; i < pixels; ++i) {
                const size_t index = scratch.rows[i];
                if (index >= entries) return status_error(ErrorCode::frame_damaged, name);
                std::memcpy(out + i * channels, colours + index * channels, channels);
            }
            return status_ok();
        }
    }
    // Reached only by a coding value outside the cases above.
    return status_error(ErrorCode::frame_damaged, name);
}

#if TILEPRESS_HAVE_ZSTD
namespace {

// While coding, any zstd error other than lack of memory is reported as an invalid argument; there
// is no frame yet to call damaged.
Status zstd_failure(size_t r) {
    return ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ? allocation_failure()
                                                                 : status_error(ErrorCode::invalid_argument, "zstd");
}

// Hands `size` bytes (or, with `end`, the rest of the block) to zstd, appending what it writes.
Status zstd_feed(RowEncoder& e, const uint8_t* data, size_t size, bool end) {
    ZSTD_CCtx* c = static_cast<ZSTD_CCtx*>(e.compress);
    ZSTD_inBuffer in{data, size, 0};
    for (;;) {
        // zstd writes straight into the grown tail of the vector. The address is taken afresh in
        // each round, since a resize may move the buffer.
        const size_t before = e.out->size();
        const size_t room = std::max<size_t>(ZSTD_CStreamOutSize(), size + 64);
        e.out->resize(before + room);
        ZSTD_outBuffer o{e.out->data() + before, room, 0};
        const size_t r = ZSTD_compressStream2(c, &o, &in, end ? ZSTD_e_end : ZSTD_e_continue);
        // Cuts the vector back to what was really written, also on an error. In the middle of a
        // block that is often nothing, as zstd holds input back until it has enough.
        e.out->resize(before + o.pos);
        if (ZSTD_isError(r)) return zstd_failure(r);
        // The two modes end differently: when ending, r is what zstd still has to flush and must
        // reach 0; otherwise it is enough that the input has been taken in.
        if (end ? r == 0 : in.pos == in.size) return status_ok();
    }
}

}  // namespace
#endif

// The encoder keeps pointers to `out` and to the scratch's context, so both must outlive it, and
// one scratch serves one open zstd block at a time. `out` is appended to, not cleared.
Status row_encoder_open(RowEncoder& e, LayerCoding coding, int32_t width, uint32_t channels, int32_t rows,
                        const CoderSettings& settings, CoderScratch& scratch, std::vector<uint8_t>& out) {
    e.coding = coding;
    e.filters = coding == LayerCoding::zstd ? FilterChoice::none : settings.filters;
    e.out = &out;
    e.row_bytes = static_cast<size_t>(width) * channels;
    e.channels = channels;
    e.first = true;
    if (coding == LayerCoding::stored) return status_ok();
    if (coding != LayerCoding::zstd && coding != LayerCoding::zstd_rows)
        return status_error(ErrorCode::invalid_argument, "layer coding");
#if TILEPRESS_HAVE_ZSTD
    if (scratch.compress == nullptr) scratch.compress = ZSTD_createCCtx();
    ZSTD_CCtx* c = static_cast<ZSTD_CCtx*>(scratch.compress);
    if (c == nullptr) return allocation_failure();
    e.compress = c;
    // The context is shared by successive blocks, so this comes before the settings: it ends any
    // abandoned block and puts every parameter back to its default.
    ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, settings.zstd_level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_format, ZSTD_f_zstd1_magicless);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0);
    if (settings.long_distance) {
        ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
        // A window of 2^24 bytes, 16 MiB, so that matches may reach far up a tall band. It lies
        // within the limit ready_decoder sets.
        ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 24);
    }
    // The size is known up front (the band's rows), so zstd sizes its tables to it.
    const size_t total = (e.row_bytes + (coding == LayerCoding::zstd_rows ? 1 : 0)) * static_cast<size_t>(rows);
    // zstd fails the block if the bytes fed differ from this pledge, so exactly `rows` rows must
    // be added before finishing. For 128 filtered rows of 100 RGB pixels it is 301 * 128 = 38528.
    ZSTD_CCtx_setPledgedSrcSize(c, total);
    if (coding == LayerCoding::zstd_rows) {
        e.filtered.resize(e.row_bytes + 1);
        e.above.resize(e.row_bytes);
    }
    return status_ok();
#else
    (void)rows;
    (void)scratch;
    return status_error(ErrorCode::invalid_argument, "zstd is not built in");
#endif
}

Status row_encoder_add(RowEncoder& e, const uint8_t* row) {
    if (e.coding == LayerCoding::stored) {
        e.out->insert(e.out->end(), row, row + e.row_bytes);
        return status_ok();
    }
#if TILEPRESS_HAVE_ZSTD
    if (e.coding == LayerCoding::zstd) return zstd_feed(e, row, e.row_bytes, false);
    // Each row as its filter byte and its residuals; the band's first row has no row above.
    filter_row_chosen(e.filters, row, e.first ? nullptr : e.above.data(), e.row_bytes, e.channels, e.filtered.data());
    // Saved after filtering, which still needed the previous row, and in unfiltered form, as the
    // decoder will have it. The copy also lets the caller reuse its row buffer.
    std::memcpy(e.above.data(), row, e.row_bytes);
    e.first = false;
    return zstd_feed(e, e.filtered.data(), e.filtered.size(), false);
#else
    return status_error(ErrorCode::invalid_argument, "zstd is not built in");
#endif
}

Status row_encoder_finish(RowEncoder& e) {
    if (e.coding == LayerCoding::stored) return status_ok();
#if TILEPRESS_HAVE_ZSTD
    // No new input: this flushes what zstd still holds and closes the frame. Until then the block
    // in `out` is incomplete.
    return zstd_feed(e, nullptr, 0, true);
#else
    return status_error(ErrorCode::invalid_argument, "zstd is not built in");
#endif
}

// The codings a RowStream can restore with no more than the row above in hand. The chooser lets
// bands of these grow past MAX_BAND_ROWS.
bool streams_rows(LayerCoding coding) {
    return coding == LayerCoding::zstd || coding == LayerCoding::zstd_rows || coding == LayerCoding::stored ||
           coding == LayerCoding::same_as_high;
}

RowStream::RowStream(RowStream&& other) noexcept
    : coding(other.coding), data(other.data), size(other.size), at(other.at), decompress(other.decompress),
      row_bytes(other.row_bytes), channels(other.channels), first(other.first), ended(other.ended), filtered(std::move(other.filtered)),
      above(std::move(other.above)) {
    // The decoder now belongs to the new object; without this both destructors would free it.
    other.decompress = nullptr;
}

RowStream::~RowStream() {
#if TILEPRESS_HAVE_ZSTD
    ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(decompress));
#endif
}

// The stream reads from `data` as rows are asked for, so those bytes must stay in place until
// row_stream_finish. Opening again reuses the decoder already made.
Status row_stream_open(RowStream& s, LayerCoding coding, const uint8_t* data, size_t size, int32_t width,
                       uint32_t channels, const std::string& name) {
    if (!streams_rows(coding)) return status_error(ErrorCode::frame_damaged, name);
    s.coding = coding;
    s.data = data;
    s.size = size;
    s.at = 0;
    s.row_bytes = static_cast<size_t>(width) * channels;
    s.channels = channels;
    s.first = true;
    s.ended = false;
    if (coding == LayerCoding::same_as_high && size != 0) return status_error(ErrorCode::frame_damaged, name);
    if (coding != LayerCoding::zstd && coding != LayerCoding::zstd_rows) return status_ok();
#if TILEPRESS_HAVE_ZSTD
    if (ready_decoder(s.decompress) == nullptr) return allocation_failure();
    s.filtered.resize(s.row_bytes + 1);
    if (coding == LayerCoding::zstd_rows) s.above.resize(s.row_bytes);
    return status_ok();
#else
    return status_error(ErrorCode::frame_damaged, name);
#endif
}

// Restores the next row, so calls must follow the order of the rows. `high` is needed by
// same_as_high alone.
Status row_stream_next(RowStream& s, const uint8_t* high, uint8_t* out, const std::string& name) {
    switch (s.coding) {
        case LayerCoding::same_as_high:
            if (high == nullptr) return status_error(ErrorCode::frame_damaged, name);
            std::memcpy(out, high, s.row_bytes);
            return status_ok();
        case LayerCoding::stored:
            // `at` never passes `size`, so the subtraction cannot wrap.
            if (s.size - s.at < s.row_bytes) return status_error(ErrorCode::frame_damaged, name);
            std::memcpy(out, s.data + s.at, s.row_bytes);
            s.at += s.row_bytes;
            return status_ok();
        default:
            break;
    }
#if TILEPRESS_HAVE_ZSTD
    ZSTD_DCtx* d = static_cast<ZSTD_DCtx*>(s.decompress);
    const bool filtered = s.coding == LayerCoding::zstd_rows;
    // Unfiltered rows are restored straight into `out`; filtered ones need a buffer with room for
    // the leading filter byte.
    uint8_t* target = filtered ? s.filtered.data() : out;
    const size_t want = filtered ? s.row_bytes + 1 : s.row_bytes;
    ZSTD_outBuffer o{target, want, 0};
    while (o.pos < want) {
        // Input resumes where the last call stopped. zstd may have read ahead, so `at` can already
        // be at the end while rows are still to come from the decoder's own buffer.
        ZSTD_inBuffer in{s.data, s.size, s.at};
        const size_t had = o.pos;
        const size_t r = ZSTD_decompressStream(d, &o, &in);
        // Only a call that neither reads nor writes means the data has run out; without this test
        // a shortened block would loop for ever.
        const bool stuck = in.pos == s.at && o.pos == had;  // the block is cut short
        s.at = in.pos;
        if (ZSTD_isError(r))
            return ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ? allocation_failure()
                                                                         : status_error(ErrorCode::frame_damaged, name);
        // Damage in three forms: a row asked for after the frame had ended, a frame ending inside
        // a row, and a block cut short.
        if (s.ended || (r == 0 && o.pos < want) || stuck) return status_error(ErrorCode::frame_damaged, name);
        s.ended = r == 0;
    }
    if (!filtered) return status_ok();
    std::memcpy(out, s.filtered.data() + 1, s.row_bytes);
    if (!unfilter_row(s.filtered[0], out, s.first ? nullptr : s.above.data(), s.row_bytes, s.channels))
        return status_error(ErrorCode::frame_damaged, name);
    // The restored row is kept as the row above for the next call, so the caller may overwrite
    // `out` in between.
    std::memcpy(s.above.data(), out, s.row_bytes);
    s.first = false;
    return status_ok();
#else
    (void)out;
    return status_error(ErrorCode::frame_damaged, name);
#endif
}

// Restores `count` rows, packed one after another. Plain zstd rows need no work of their own, so
// they come out in one run; the other codings go row by row.
Status row_stream_rows(RowStream& s, uint32_t count, uint8_t* out, const std::string& name) {
#if TILEPRESS_HAVE_ZSTD
    if (s.coding == LayerCoding::zstd) {
        ZSTD_DCtx* d = static_cast<ZSTD_DCtx*>(s.decompress);
        const size_t want = s.row_bytes * count;
        ZSTD_outBuffer o{out, want, 0};
        while (o.pos < want) {
            ZSTD_inBuffer in{s.data, s.size, s.at};
            const size_t had = o.pos;
            const size_t r = ZSTD_decompressStream(d, &o, &in);
            const bool stuck = in.pos == s.at && o.pos == had;
            // The position and the end mark live in the stream, so calls of this and of
            // row_stream_next may be mixed.
            s.at = in.pos;
            if (ZSTD_isError(r))
                return ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation ? allocation_failure()
                                                                             : status_error(ErrorCode::frame_damaged, name);
            if (s.ended || (r == 0 && o.pos < want) || stuck) return status_error(ErrorCode::frame_damaged, name);
            s.ended = r == 0;
        }
        return status_ok();
    }
#endif
    for (uint32_t i = 0; i < count; ++i) {
        // No high row is passed, so a same_as_high stream fails here and has to be read with
        // row_stream_next.
        const Status st = row_stream_next(s, nullptr, out + i * s.row_bytes, name);
        if (!st.ok) return st;
    }
    return status_ok();
}

// To be called after the last row: it catches a block that holds more than the rows taken from it.
Status row_stream_finish(RowStream& s, const std::string& name) {
    // Nothing to check: row_stream_open has already refused any bytes for this coding.
    if (s.coding == LayerCoding::same_as_high) return status_ok();
    if (s.coding == LayerCoding::stored) return s.at == s.size ? status_ok() : status_error(ErrorCode::frame_damaged, name);
#if TILEPRESS_HAVE_ZSTD
    // The block must end with the last row: when zstd has not said so yet, one more call that
    // yields nothing and ends it.
    if (!s.ended) {
        // Room for a single byte is enough to show surplus content: if zstd writes into it, the
        // block holds more than its rows.
        uint8_t spare = 0;
        ZSTD_outBuffer o{&spare, 1, 0};
        ZSTD_inBuffer in{s.data, s.size, s.at};
        const size_t r = ZSTD_decompressStream(static_cast<ZSTD_DCtx*>(s.decompress), &o, &in);
        if (ZSTD_isError(r) || r != 0 || o.pos != 0) return status_error(ErrorCode::frame_damaged, name);
        s.at = in.pos;
    }
    // The frame has ended, but bytes after it within the block would also be damage.
    return s.at == s.size ? status_ok() : status_error(ErrorCode::frame_damaged, name);
#else
    return status_error(ErrorCode::frame_damaged, name);
#endif
}

}  // namespace tilepress::detail
