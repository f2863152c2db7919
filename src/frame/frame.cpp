// The tpz frame: header, metadata records and checksums around an unchanged archive.
#include "tilepress/frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/endian.hpp"
#include "frame/frame_stream.hpp"
#include "common/restore_limits.hpp"
#include "common/status.hpp"
#include "coders/zstd_chunks.hpp"
#include "image/image_archive.hpp"

namespace tilepress {

using namespace detail;

namespace {

// The fixed header is laid out as magic and version (0 to 4), kind, source and flags (5 to 7),
// original size (8), archive size (16), records size (24), content checksum (28), then this
// checksum at 36. make_frame_header and read_frame both depend on these offsets, so a field moved
// in one must move in the other.
constexpr size_t FRAME_CHECKSUM_OFFSET = 36;  // the frame checksum covers the 36 bytes before it
constexpr size_t RECORD_HEAD_SIZE = 5;        // kind, size

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t bytes[4];
    store_le32(bytes, v);
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    uint8_t bytes[8];
    store_le64(bytes, v);
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}

// The gaps (0, 7 to 9, 11, 12 and anything above 15) are refused, so a byte from a frame is tested
// here before it is used as a RecordKind.
bool known_record(uint8_t kind) { return (kind >= 1 && kind <= 6) || kind == 10 || (kind >= 13 && kind <= 15); }

// Seven bits a byte, low bits first. 300 is 0x12c: the first byte is 0xac (its low seven bits with
// the high bit set), then 300 >> 7 leaves 2, so the bytes are ac 02. The loop stops as soon as the
// rest fits in seven bits, which gives the shortest form, the one form read_varint accepts.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        // The cast drops everything above bit 7, and bit 7 itself is overwritten by the mark that
        // more follows. Nothing is lost, since the shift by 7 brings that bit back as the lowest
        // bit of the next byte.
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// An image archive comes from a pixmap or a PNG picture; a byte archive from any file, or (from
// version 2) from a pixmap or PNG kept as it was.
bool kind_fits_source(FrameKind kind, SourceFormat source) {
    if (kind == FrameKind::image || kind == FrameKind::picture_bands)
        return source == SourceFormat::pixmap || source == SourceFormat::png;
    if (is_byte_kind(kind))
        return source == SourceFormat::file || source == SourceFormat::pixmap || source == SourceFormat::png;
    // read_frame casts the kind byte without a range check, so a value that names no kind ends up
    // here and is refused.
    return false;
}

// Which records a source may carry: a pixmap's header and trailing bytes, a PNG's chunks and
// (version 2) its bytes after IEND; both the picture's layout and layers.
bool record_fits_source(RecordKind kind, SourceFormat source) {
    // These four are tested first because both picture sources may carry them. What follows is
    // particular to one source, and a plain file falls through to false: it carries no records.
    if (kind == RecordKind::picture_layout || kind == RecordKind::picture_layer || kind == RecordKind::trailing_bytes ||
        kind == RecordKind::band_table)
        return source == SourceFormat::pixmap || source == SourceFormat::png;
    if (source == SourceFormat::pixmap) return kind == RecordKind::pixmap_header;
    if (source == SourceFormat::png)
        return kind == RecordKind::png_chunk_before || kind == RecordKind::png_chunk_after ||
               kind == RecordKind::png_deflate || kind == RecordKind::png_filters || kind == RecordKind::png_chunks;
    return false;
}

// The lowest version that says everything in the frame: version 1 has 8-bit RGB pictures with a
// pixmap's header and trailing bytes or a PNG's ancillary chunks, and byte archives of any file.
uint8_t needed_version(FrameKind kind, SourceFormat source, const std::vector<FrameRecord>& records) {
    // FrameKind::zstd has no answer here. make_frame_header sends it to the version 3 layout and
    // read_frame refuses it in the older ones, both before this function is called.
    if ((kind == FrameKind::bytes && source != SourceFormat::file) || kind == FrameKind::picture_bands)
        return FRAME_VERSION_2;
    // One record that version 1 cannot express is enough to raise the whole frame to version 2, so
    // the order of the records does not matter.
    for (const FrameRecord& record : records) {
        if (record.kind == RecordKind::picture_layout || record.kind == RecordKind::picture_layer) return FRAME_VERSION_2;
        if (record.kind == RecordKind::trailing_bytes && source == SourceFormat::png) return FRAME_VERSION_2;
        if (record.kind == RecordKind::png_deflate || record.kind == RecordKind::png_filters ||
            record.kind == RecordKind::png_chunks)
            return FRAME_VERSION_2;
        // A PNG's own critical chunks (IHDR, PLTE) as records: the PNG is written back around them.
        if ((record.kind == RecordKind::png_chunk_before || record.kind == RecordKind::png_chunk_after) &&
            !record.data.empty() && record.data[0] >= 'A' && record.data[0] <= 'Z')
            return FRAME_VERSION_2;
    }
    return FRAME_VERSION;
}

// Frame checksum of the header's first 36 bytes, the stored records and the archive.
uint64_t frame_checksum(const uint8_t* head, const uint8_t* records, size_t records_size, const uint8_t* archive,
                        size_t archive_size) {
    // Hashing piece by piece gives the same value as hashing the joined bytes, so the header,
    // records and archive need not lie together in memory. Empty parts are skipped because their
    // pointer may be null.
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    XXH3_64bits_update(&state, head, FRAME_CHECKSUM_OFFSET);
    if (records_size > 0) XXH3_64bits_update(&state, records, records_size);
    if (archive_size > 0) XXH3_64bits_update(&state, archive, archive_size);
    return XXH3_64bits_digest(&state);
}

// The small header's one checksum is the content checksum mixed (xor) with this one of the
// header's bytes before it, the stored records and the archive: a reader takes it apart again,
// and damage anywhere shows as a content that does not match.
uint64_t v3_frame_checksum(const uint8_t* head, size_t head_size, const uint8_t* records, size_t records_size,
                           const uint8_t* archive, size_t archive_size) {
    // `head_size` must stop short of the checksum field: the writer hashes before appending it,
    // and the reader passes the header size less 8.
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    XXH3_64bits_update(&state, head, head_size);
    if (records_size > 0) XXH3_64bits_update(&state, records, records_size);
    if (archive_size > 0) XXH3_64bits_update(&state, archive, archive_size);
    return XXH3_64bits_digest(&state);
}

// Reads the records stored in `records` into `info` (trailing bytes restored); false on damage,
// with `failure` set when it is another failure (memory).
Status read_records(const uint8_t* records, size_t records_size, FrameInfo& info, const std::string& name) {
    // `info.source` and `info.kind` must be set before the call, since they decide which records
    // are accepted. Each record is a kind byte, a 32-bit little-endian length and that many bytes,
    // so a record with 3 bytes of data takes 8. Records are appended as they are read, so after a
    // failure `info.records` may hold the ones before the damage.
    size_t at = 0;
    while (at < records_size) {
        // `at` never passes `records_size`, so the subtraction cannot wrap. Written as at +
        // RECORD_HEAD_SIZE > records_size, the test could overflow near the top of the range.
        if (records_size - at < RECORD_HEAD_SIZE) return status_error(ErrorCode::frame_damaged, name);
        const uint8_t kind = records[at];
        const uint32_t length = load_le32(records + at + 1);
        at += RECORD_HEAD_SIZE;
        // `at` is already past the record's head here, so the length is held against the bytes
        // that really remain. A byte frame may have no records at all, and the first one found is
        // damage.
        if (!known_record(kind) || !record_fits_source(static_cast<RecordKind>(kind), info.source) ||
            is_byte_kind(info.kind) || length > records_size - at)
            return status_error(ErrorCode::frame_damaged, name);
        FrameRecord record;
        record.kind = static_cast<RecordKind>(kind);
        if (record.kind == RecordKind::trailing_bytes) {
            // Lack of memory keeps its own code, because it says nothing about the frame. Every
            // other failure to unpack means that the stored bytes are wrong.
            const Status s = decompress_bytes(records + at, length, record.data, name);
            if (!s.ok) return s.code == ErrorCode::out_of_memory ? s : status_error(ErrorCode::frame_damaged, name);
        } else {
            record.data.assign(records + at, records + at + length);
        }
        info.records.push_back(std::move(record));
        at += length;
    }
    return status_ok();
}

std::string size_text(size_t bytes) {
    char text[32];
    // Units are decimal: 999 gives "999 B", 1536 gives "1.5 KB" and 2500000 gives "2.5 MB".
    if (bytes < 1000) std::snprintf(text, sizeof text, "%zu B", bytes);
    else if (bytes < 1000 * 1000) std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1000.0);
    else std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// Version 3, whole layout: everything after the first 5 bytes (the magic and the version).
Status read_small_frame(const uint8_t* data, size_t size, FrameInfo& info, const std::string& name) {
    SmallHeader h;
    size_t need = 0;
    Status s = parse_small_header(data, size, h, need, name);
    if (!s.ok) return s;
    // parse_small_header reports a short header through `need` and an ok status, so that a reader
    // still receiving bytes can wait for more. Here the whole frame is in hand, and wanting more
    // means it was cut.
    if (need > 0) return status_error(ErrorCode::frame_truncated, name);
    // read_frame hands streamed frames to read_streamed_frame before it calls this. A streamed
    // header has no sizes, so the arithmetic below would have nothing to work on.
    if ((h.flags & FRAME_FLAG_STREAMED) != 0) return status_error(ErrorCode::frame_damaged, name);
    const size_t body = size - h.size;
    // Sizes that ask for more than is there mean a cut frame, and sizes that leave bytes over mean
    // a damaged one. With a body of 100 and records of 10, an archive size of 90 fits, 95 is
    // truncated and 80 is damaged. Subtracting step by step keeps huge sizes from wrapping around
    // in a sum.
    if (h.records_size > body || h.archive_size > body - h.records_size) return status_error(ErrorCode::frame_truncated, name);
    if (h.archive_size != body - h.records_size) return status_error(ErrorCode::frame_damaged, name);
    const uint8_t* records = data + h.size;
    info.version = FRAME_VERSION_3;
    info.kind = h.kind;
    info.source = h.source;
    info.stored = (h.flags & FRAME_FLAG_STORED) != 0;
    info.original_size = h.original_size;
    // The xor undoes the one in make_frame_header. Nothing is verified at this point: damage in
    // the header, records or archive only yields a wrong content checksum, so a caller must
    // restore the content and compare before trusting it.
    info.content_checksum = h.checksum ^ v3_frame_checksum(data, h.size - 8, records, static_cast<size_t>(h.records_size),
                                                           records + h.records_size, static_cast<size_t>(h.archive_size));
    info.archive_offset = h.size + static_cast<size_t>(h.records_size);
    info.archive_size = static_cast<size_t>(h.archive_size);
    // Last, because read_records looks at the kind and source set above.
    return read_records(records, static_cast<size_t>(h.records_size), info, name);
}

}  // namespace

namespace detail {

namespace {

// A varint at data[at..size): 7 bits a byte, low first, the high bit set on every byte but the
// last. 1 when read, 0 when the bytes end inside it, -1 when it is longer than it needs to be.
int read_varint(const uint8_t* data, size_t size, size_t& at, uint64_t& value) {
    // `at` moves only when a whole varint was read, but `value` may hold part of a number after 0
    // or -1. The bytes ac 02 give 0x2c + (2 << 7) = 300.
    value = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (at + i >= size) return 0;
        const uint8_t b = data[at + i];
        // Nine bytes carry 63 bits, so the tenth has room for a single one. A larger tenth byte,
        // or one with the high bit set, would not fit in 64 bits.
        if (i == 9 && b > 1) return -1;  // beyond 64 bits
        value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) {
            // 80 00 would also say zero. Refusing it leaves one encoding for each number, the one
            // put_varint makes.
            if (i > 0 && b == 0) return -1;  // a longer form than the value needs
            at += i + 1;
            return 1;
        }
    }
    return -1;
}

}  // namespace

// There are three outcomes: an error for a header no writer makes; ok with `need` above 0 when
// `data` ends too early, where the caller comes back with at least that many bytes and parsing
// starts over; and ok with `need` 0, where `h` is complete and `h.size` is the header's length.
// The magic and version are not looked at, so the caller must have checked them.
Status parse_small_header(const uint8_t* data, size_t size, SmallHeader& h, size_t& need, const std::string& name) {
    h = SmallHeader{};
    need = 0;
    constexpr size_t FIXED = 8;
    if (size < FIXED) {
        need = FIXED;
        return status_ok();
    }
    const uint8_t kind = data[5];
    const uint8_t source = data[6];
    const uint8_t flags = data[7];
    // The ranges are tested before the casts, and a flag bit without a meaning here is refused
    // rather than ignored, so a frame that uses one is not misread.
    if (kind < 1 || kind > 4 || source > 2 || (flags & ~(FRAME_FLAG_STREAMED | FRAME_FLAG_RECORDS | FRAME_FLAG_STORED)) != 0)
        return status_error(ErrorCode::frame_damaged, name);
    h.kind = static_cast<FrameKind>(kind);
    h.source = static_cast<SourceFormat>(source);
    h.flags = flags;
    if (!kind_fits_source(h.kind, h.source)) return status_error(ErrorCode::frame_damaged, name);
    const bool stored = (flags & FRAME_FLAG_STORED) != 0;
    const bool has_records = (flags & FRAME_FLAG_RECORDS) != 0;
    if ((flags & FRAME_FLAG_STREAMED) != 0) {
        // The streamed layout: zstd chunks of any file, nothing else in the header.
        if (flags != FRAME_FLAG_STREAMED || h.kind != FrameKind::zstd || h.source != SourceFormat::file)
            return status_error(ErrorCode::frame_damaged, name);
        // No sizes or checksum follow in this layout, so those fields keep the values SmallHeader
        // starts with.
        h.size = FIXED;
        return status_ok();
    }
    // Only content of the bytes kind can be stored as it is, and records belong to pictures only.
    if ((stored && h.kind != FrameKind::bytes) || (has_records && is_byte_kind(h.kind)))
        return status_error(ErrorCode::frame_damaged, name);
    size_t at = FIXED;
    // The order must match the put_varint calls in make_frame_header: the numbers carry no labels,
    // and their place is all that tells them apart.
    uint64_t* fields[3] = {&h.original_size, &h.archive_size, &h.records_size};
    const bool present[3] = {true, !stored, has_records};
    for (int i = 0; i < 3; ++i) {
        if (!present[i]) continue;
        const int r = read_varint(data, size, at, *fields[i]);
        if (r < 0) return status_error(ErrorCode::frame_damaged, name);
        if (r == 0) {
            // How long the cut varint is cannot be known yet, so just one more byte is asked for.
            // It is a lower bound, and the next try may ask again.
            need = size + 1;
            return status_ok();
        }
    }
    // A stored archive is the content itself, so the header leaves its size out and it is filled
    // in here for the size checks that follow.
    if (stored) h.archive_size = h.original_size;
    // The writer sets the flag only when there are records, so the flag with a size of zero is not
    // something it produces.
    if (has_records && h.records_size == 0) return status_error(ErrorCode::frame_damaged, name);
    if (h.kind == FrameKind::zstd && h.original_size > FRAME_ZSTD_WHOLE_LIMIT) return status_error(ErrorCode::frame_damaged, name);
    // `at` is at most `size` after the varints, so this cannot wrap. With the numbers ending at 12
    // and 15 bytes in hand, `need` becomes 20.
    if (size - at < 8) {
        need = at + 8;
        return status_ok();
    }
    h.checksum = load_le64(data + at);
    h.size = at + 8;
    return status_ok();
}

// A version 3 header cannot be checked until the content is restored, so the archive's decoder may
// be the first to notice damage anywhere in the frame. Its complaint is turned into frame damage
// here. In older versions read_frame has already matched the frame checksum, and the decoder's own
// code is kept, as are other failures such as lack of memory.
Status small_frame_damage(const FrameInfo& info, Status s, const std::string& name) {
    if (info.version == FRAME_VERSION_3 && (s.code == ErrorCode::image_damaged || s.code == ErrorCode::archive_damaged))
        return status_error(ErrorCode::frame_damaged, name);
    return s;
}

}  // namespace detail

// The size is tested first, so memcmp never reads past a short input.
bool has_frame_magic(const uint8_t* data, size_t size) {
    return size >= sizeof FRAME_MAGIC && std::memcmp(data, FRAME_MAGIC, sizeof FRAME_MAGIC) == 0;
}

// Empty input is hashed with a null pointer whatever `data` is, so a caller may pass any pointer
// along with size 0.
uint64_t checksum_bytes(const uint8_t* data, size_t size) { return XXH3_64bits(size > 0 ? data : nullptr, size); }

uint64_t content_checksum_bytes(const uint8_t* data, size_t size) { return checksum_bytes(data, size); }

// The hash state is built inside a plain buffer, so that BytesChecksum need not name an xxHash
// type. If a library update makes the state larger, the build stops here instead of writing past
// the buffer.
static_assert(sizeof(XXH3_state_t) <= sizeof(BytesChecksum::state) && alignof(XXH3_state_t) <= 64,
              "BytesChecksum holds an XXH3 state");

// Must come before any add or value, since it creates the state object in the buffer. Calling it
// again on the same sum starts a new hash.
void bytes_checksum_start(BytesChecksum& sum) { XXH3_64bits_reset(new (sum.state) XXH3_state_t); }

void bytes_checksum_add(BytesChecksum& sum, const uint8_t* data, size_t size) {
    // std::launder is needed to reach the object that placement new made in the buffer through a
    // pointer to the buffer itself.
    if (size > 0) XXH3_64bits_update(std::launder(reinterpret_cast<XXH3_state_t*>(sum.state)), data, size);
}

// Taking the digest leaves the state as it is, so the value can be read midway and more bytes
// added afterwards.
uint64_t bytes_checksum_value(const BytesChecksum& sum) {
    return XXH3_64bits_digest(std::launder(reinterpret_cast<const XXH3_state_t*>(sum.state)));
}

// The size goes in before the pixels: a 2 x 3 and a 3 x 2 picture have the same number of bytes
// and would otherwise share a checksum. Storing it as little-endian gives the same value on every
// machine.
void picture_checksum_start(BytesChecksum& sum, int32_t width, int32_t height) {
    bytes_checksum_start(sum);
    uint8_t head[8];
    store_le32(head, static_cast<uint32_t>(width));
    store_le32(head + 4, static_cast<uint32_t>(height));
    bytes_checksum_add(sum, head, sizeof head);
}

// Call it once the pixels have been added. Each record goes in as kind, length and data, so moving
// a byte from one record to the next changes the result, and so does reordering them. Trailing
// bytes are hashed unpacked, the form read_records gives back, and not as the frame stores them.
uint64_t picture_checksum_finish(BytesChecksum& sum, const std::vector<FrameRecord>& records) {
    for (const FrameRecord& record : records) {
        uint8_t record_head[RECORD_HEAD_SIZE] = {static_cast<uint8_t>(record.kind)};
        const uint32_t size = static_cast<uint32_t>(record.data.size());
        store_le32(record_head + 1, size);
        bytes_checksum_add(sum, record_head, sizeof record_head);
        bytes_checksum_add(sum, record.data.data(), record.data.size());
    }
    return bytes_checksum_value(sum);
}

// The same three steps a caller would take when the pixels arrive in parts, so both ways agree as
// long as the bytes and their order do.
uint64_t content_checksum_picture(const uint8_t* rgb, int32_t width, int32_t height,
                                  const std::vector<FrameRecord>& records) {
    BytesChecksum sum;
    picture_checksum_start(sum, width, height);
    // Widened to size_t before multiplying, so large pictures do not overflow 32 bits; a negative
    // side counts as 0. A 2 x 3 picture gives 18 bytes.
    const size_t pixel_bytes = 3 * static_cast<size_t>(width < 0 ? 0 : width) * static_cast<size_t>(height < 0 ? 0 : height);
    bytes_checksum_add(sum, rgb, pixel_bytes);
    return picture_checksum_finish(sum, records);
}

// `head` receives the header and the packed records, and the archive is to follow directly. The
// archive is read here only for the checksum and is not copied. Every error returns before the
// first byte is written, so a failed call leaves `head` empty.
Status make_frame_header(const FrameInfo& info, const uint8_t* archive, size_t archive_size,
                         std::vector<uint8_t>& head) {
    head.clear();
    if (!kind_fits_source(info.kind, info.source))
        return status_error(ErrorCode::invalid_argument, "kind and source do not go together");
    // The records as stored: trailing bytes go in as a byte archive, everything else as it is.
    std::vector<uint8_t> records;
    for (const FrameRecord& record : info.records) {
        if (!record_fits_source(record.kind, info.source) || info.kind == FrameKind::bytes)
            return status_error(ErrorCode::invalid_argument, "record does not fit the source");
        std::vector<uint8_t> packed;
        // Points at whichever form goes into the frame, so that records stored unchanged are not
        // copied first.
        const std::vector<uint8_t>* stored = &record.data;
        if (record.kind == RecordKind::trailing_bytes) {
            const Status s = compress_bytes(record.data.data(), record.data.size(), packed);
            if (!s.ok) return s;
            stored = &packed;
        }
        // The total must fit the header's 32-bit records size. The first test ensures that the
        // subtraction in the second cannot wrap.
        if (stored->size() > UINT32_MAX - RECORD_HEAD_SIZE || records.size() > UINT32_MAX - RECORD_HEAD_SIZE - stored->size())
            return status_error(ErrorCode::invalid_argument, "metadata over 4 GB");
        records.push_back(static_cast<uint8_t>(record.kind));
        put_u32(records, static_cast<uint32_t>(stored->size()));
        records.insert(records.end(), stored->begin(), stored->end());
    }
    // zstd chunks and stored content have no form in the older layouts, so they get the version 3
    // header whatever `info.version` says.
    if (info.version >= FRAME_VERSION_3 || info.kind == FrameKind::zstd || info.stored) {
        // The header writes no archive size for stored content, so a reader takes the original
        // size for it. A different length here would make a frame that cannot be read back.
        if (info.stored && (info.kind != FrameKind::bytes || archive_size != info.original_size))
            return status_error(ErrorCode::invalid_argument, "stored content");
        if (info.kind == FrameKind::zstd && info.original_size > FRAME_ZSTD_WHOLE_LIMIT)
            return status_error(ErrorCode::invalid_argument, "zstd content over the whole layout's limit");
        head.reserve(FRAME_V3_HEADER_MAX + records.size());
        head.insert(head.end(), FRAME_MAGIC, FRAME_MAGIC + sizeof FRAME_MAGIC);
        head.push_back(FRAME_VERSION_3);
        head.push_back(static_cast<uint8_t>(info.kind));
        head.push_back(static_cast<uint8_t>(info.source));
        head.push_back(static_cast<uint8_t>((records.empty() ? 0 : FRAME_FLAG_RECORDS) | (info.stored ? FRAME_FLAG_STORED : 0)));
        put_varint(head, info.original_size);
        if (!info.stored) put_varint(head, archive_size);
        if (!records.empty()) put_varint(head, records.size());
        // The argument is worked out before put_u64 appends to `head`, so the hash covers the
        // header up to the checksum and no further. read_small_frame depends on exactly that
        // range.
        put_u64(head, info.content_checksum ^ v3_frame_checksum(head.data(), head.size(), records.data(), records.size(),
                                                                archive, archive_size));
        head.insert(head.end(), records.begin(), records.end());
        return status_ok();
    }
    head.reserve(FRAME_HEADER_SIZE + records.size());
    head.insert(head.end(), FRAME_MAGIC, FRAME_MAGIC + sizeof FRAME_MAGIC);
    const uint8_t version = needed_version(info.kind, info.source, info.records);
    // A caller may ask for version 2 where version 1 would do, but cannot go below what the
    // content needs: asking for 2 when 1 is needed gives 2, and asking for 1 when 2 is needed
    // gives 2.
    head.push_back(info.version > version && info.version <= FRAME_VERSION_2 ? info.version : version);
    head.push_back(static_cast<uint8_t>(info.kind));
    head.push_back(static_cast<uint8_t>(info.source));
    head.push_back(0);  // flags
    put_u64(head, info.original_size);
    put_u64(head, archive_size);
    put_u32(head, static_cast<uint32_t>(records.size()));
    put_u64(head, info.content_checksum);
    // `head` holds 36 bytes now (4 + 4 + 8 + 8 + 4 + 8), just what frame_checksum reads from it.
    // The content checksum has to be in place already, because it is among them.
    put_u64(head, frame_checksum(head.data(), records.data(), records.size(), archive, archive_size));
    head.insert(head.end(), records.begin(), records.end());
    return status_ok();
}

// `archive` must not point into `framed`, which is cleared before the archive is read. On failure
// `framed` is left empty.
Status wrap_frame(const FrameInfo& info, const uint8_t* archive, size_t archive_size, std::vector<uint8_t>& framed) {
    Status s = make_frame_header(info, archive, archive_size, framed);
    if (!s.ok) return s;
    framed.insert(framed.end(), archive, archive + archive_size);
    return s;
}

// Checks the frame and describes it without restoring the archive: `info.archive_offset` and
// `info.archive_size` point into `data`, which must stay alive for as long as they are used. After
// an error `info` may be partly filled and means nothing.
Status read_frame(const uint8_t* data, size_t size, FrameInfo& info, const std::string& name) {
    info = FrameInfo{};
    if (!has_frame_magic(data, size)) {
        // A file shorter than the magic that agrees with it so far was cut, not something else.
        if (size < sizeof FRAME_MAGIC && size > 0 && std::memcmp(data, FRAME_MAGIC, size) == 0)
            return status_error(ErrorCode::frame_truncated, name);
        return status_error(ErrorCode::frame_magic, name);
    }
    // The version is the fifth byte, right after the magic, so this must hold before it is read.
    if (size < 5) return status_error(ErrorCode::frame_truncated, name);
    if (data[4] != FRAME_VERSION && data[4] != FRAME_VERSION_2 && data[4] != FRAME_VERSION_3)
        return status_error(ErrorCode::frame_version, name);
    // A byte frame of the streamed layout: its chunks are walked as the stream reader walks them.
    if (is_streamed_frame(data, size)) return read_streamed_frame(data, size, info, name);
    if (data[4] == FRAME_VERSION_3) return read_small_frame(data, size, info, name);
    if (size < FRAME_HEADER_SIZE) return status_error(ErrorCode::frame_truncated, name);
    const uint64_t archive_size = load_le64(data + 16);
    const uint32_t records_size = load_le32(data + 24);
    const size_t body = size - FRAME_HEADER_SIZE;
    // Comes before the length test, so that an impossible size for an image archive is reported as
    // damage and not as a frame that was merely cut short.
    if (data[5] == static_cast<uint8_t>(FrameKind::image) &&
        (archive_size < IMAGE_ARCHIVE_FRAME_BYTES || archive_size > MAX_IMAGE_ARCHIVE_BYTES))
        return status_error(ErrorCode::frame_damaged, name);
    if (records_size > body || archive_size > body - records_size) return status_error(ErrorCode::frame_truncated, name);
    // Bytes after the archive are damage too: the frame names its exact length.
    if (archive_size != body - records_size) return status_error(ErrorCode::frame_damaged, name);
    const uint8_t* records = data + FRAME_HEADER_SIZE;
    const uint8_t* archive = records + records_size;
    // The lengths were settled above, so the hash stays inside `data`. The kind, flags and records
    // are interpreted only after it matches.
    if (frame_checksum(data, records, records_size, archive, archive_size) != load_le64(data + FRAME_CHECKSUM_OFFSET))
        return status_error(ErrorCode::frame_damaged, name);
    // From here on every field has been written by a tpz frame writer; a value the writer never
    // makes means a writer of another kind, so it is refused as damage as well.
    info.version = data[4];
    info.kind = static_cast<FrameKind>(data[5]);
    info.source = static_cast<SourceFormat>(data[6]);
    if (data[7] != 0 || !kind_fits_source(info.kind, info.source)) return status_error(ErrorCode::frame_damaged, name);
    info.original_size = load_le64(data + 8);
    info.content_checksum = load_le64(data + 28);
    info.archive_offset = FRAME_HEADER_SIZE + records_size;
    info.archive_size = static_cast<size_t>(archive_size);
    if (info.kind == FrameKind::zstd) return status_error(ErrorCode::frame_damaged, name);  // version 3 only
    // `info.kind` and `info.source` must be set by now, as read_records judges each record by
    // them.
    const Status s = read_records(records, records_size, info, name);
    if (!s.ok) return s;
    // A version 1 frame holds nothing that only version 2 can say.
    if (info.version == FRAME_VERSION && needed_version(info.kind, info.source, info.records) != FRAME_VERSION)
        return status_error(ErrorCode::frame_damaged, name);
    return status_ok();
}

// From effort 2 on, compress_picture chooses the kind and the small header is used; below that,
// the picture becomes one image archive and the caller's records are kept as they are.
Status compress_framed_picture(const uint8_t* rgb, int32_t width, int32_t height, SourceFormat source,
                               uint64_t original_size, const std::vector<FrameRecord>& records,
                               std::vector<uint8_t>& framed, const std::string& name, const Options& options) {
    framed.clear();
    std::vector<uint8_t> archive;
    FrameInfo info;
    info.kind = FrameKind::image;
    info.source = source;
    info.original_size = original_size;
    if (options.effort >= 2) {
        // As tpz codes a picture: one image archive, or bands of rows where they code smaller.
        info.version = FRAME_VERSION_3;  // the small header
        SampleView v;
        v.samples = rgb;
        v.width = width;
        v.height = height;
        Status s = compress_picture(v, info.kind, archive, info.records, name, options);
        if (!s.ok) return s;
        // The caller's picture records are left out, so those in the frame come from
        // compress_picture alone and cannot contradict the archive it made.
        for (const FrameRecord& r : records)
            if (!is_picture_record(r)) info.records.push_back(r);
        // Taken once `info.records` is final: the reader computes it from the records in the
        // frame, so adding one later would break the match.
        info.content_checksum = content_checksum_samples(v, info.records);
        return wrap_frame(info, archive.data(), archive.size(), framed);
    }
    Status s = compress_image(rgb, width, height, archive, name, options);
    if (!s.ok) return s;
    info.records = records;
    info.content_checksum = content_checksum_picture(rgb, width, height, records);
    return wrap_frame(info, archive.data(), archive.size(), framed);
}

namespace {

// A frame writer's or reader's output into memory; restoring, bounded by Options::max_bytes.
struct MemorySink {
    // Not owned. The vector must outlive the writer or reader that holds the sink.
    std::vector<uint8_t>* out = nullptr;
    uint64_t limit = 0;  // 0: none
    std::string name;
};

// The callback behind FrameSink; `context` is the MemorySink. Pieces ahead of a refused one stay
// in the vector, which is why the callers clear it on failure.
Status write_to_memory(void* context, const BytePiece* pieces, size_t count) {
    MemorySink& sink = *static_cast<MemorySink*>(context);
    for (size_t i = 0; i < count; ++i) {
        // The right side is the room left, held at zero by the min so that it cannot wrap. With a
        // limit of 100 and 90 bytes written, a piece of 10 passes and one of 11 is refused.
        if (sink.limit != 0 && pieces[i].size > sink.limit - std::min<uint64_t>(sink.limit, sink.out->size()))
            return status_error(ErrorCode::size_limit, sink.name);
        // insert would throw for a length the vector can never hold, so that case is turned into a
        // status here.
        if (pieces[i].size > sink.out->max_size() - sink.out->size()) return allocation_failure();
        sink.out->insert(sink.out->end(), pieces[i].data, pieces[i].data + pieces[i].size);
    }
    return status_ok();
}

// Closes the writer on every way out of the function. Declare it after the sink: locals are
// destroyed in reverse order, so the sink still exists while the writer closes.
struct WriterCloser {
    FrameWriter* writer = nullptr;
    ~WriterCloser() { frame_writer_close(writer); }
};

// The same for a reader, with the same order of declaration.
struct ReaderCloser {
    FrameReader* reader = nullptr;
    ~ReaderCloser() { frame_reader_close(reader); }
};

// The frames tpz writes for bytes: the same writer, into memory.
Status write_byte_frame(const uint8_t* data, size_t size, std::vector<uint8_t>& framed, const Options& options) {
    MemorySink sink{&framed, 0, "data"};
    WriterCloser closer;
    Status s = frame_writer_open(closer.writer, FrameSink{&sink, write_to_memory}, options.threads, false, "data",
                                 FRAME_HOLD_LIMIT, false, options.effort);
    // The writer lends a buffer, the bytes are copied in and the commit tells how many. With rooms
    // of 4 bytes, 10 bytes go in as 4, 4 and 2. Empty content skips the loop, and finish still
    // completes a frame.
    for (size_t at = 0; s.ok && at < size;) {
        uint8_t* room = nullptr;
        size_t room_size = 0;
        s = frame_writer_room(*closer.writer, room, room_size);
        if (!s.ok) break;
        const size_t n = std::min(room_size, size - at);
        std::memcpy(room, data + at, n);
        s = frame_writer_commit(*closer.writer, n);
        at += n;
    }
    if (s.ok) s = frame_writer_finish(*closer.writer);
    if (!s.ok) framed.clear();
    return s;
}

// A byte frame of the small header or the streamed layout, through the frame reader.
Status read_byte_frame(const uint8_t* data, size_t size, std::vector<uint8_t>& bytes, FrameInfo& info,
                       const std::string& name, const Options& options) {
    // Here the limit counts, since restored content can be far larger than the frame it came from.
    MemorySink sink{&bytes, options.max_bytes, name};
    ReaderCloser closer;
    Status s = frame_reader_open(closer.reader, FrameSink{&sink, write_to_memory}, options.threads, true, false, name);
    size_t used = 0;
    // The whole frame goes in at once. `used` tells how much of it the reader took, which is how
    // bytes after the frame's end are noticed below.
    if (s.ok) s = frame_reader_write(*closer.reader, data, size, used);
    if (s.ok && !frame_reader_done(*closer.reader)) s = frame_reader_finish(*closer.reader);
    // The frame names its exact length: bytes after it are damage.
    if (s.ok && used != size) s = status_error(ErrorCode::frame_damaged, name);
    // Content restored before the failure has already reached `bytes`, so it is dropped here.
    if (!s.ok) {
        bytes.clear();
        return s;
    }
    info = frame_reader_info(*closer.reader);
    return s;
}

}  // namespace

// Chooses the coding and sets the kind and the stored mark in `info`, plus the version from effort
// 2 on. The source, original size and content checksum remain the caller's to fill in before a
// header is made.
Status code_frame_bytes(const uint8_t* data, size_t size, FrameInfo& info, std::vector<uint8_t>& archive,
                        const Options& options) {
    archive.clear();
    info.stored = false;
    info.kind = FrameKind::bytes;
    if (options.effort < 1 || options.effort > MAX_EFFORT) return status_error(ErrorCode::invalid_argument, "effort");
    // At effort 1 the result is a byte archive even when that is larger than the content, and
    // `info.version` stays as the caller set it.
    if (options.effort == 1) return compress_bytes(data, size, archive, options);
    info.version = FRAME_VERSION_3;
    std::vector<uint8_t> coded;
    bool zstd = false;
    if (zstd_frame_effort(options.effort) && size <= FRAME_ZSTD_WHOLE_LIMIT) {
        zstd = true;
        // The chunks as the frame writer codes them, one after another, each with the chunk
        // before it right before it in memory, as the writer copies it.
        ZstdContext context;
        const ZstdSettings settings = zstd_frame_settings(options.effort);
        Buffer<uint8_t> block;
        for (size_t at = 0, previous = 0; at < size;) {  // empty content: no chunk
            const size_t n = std::min(ZSTD_CHUNK, size - at);
            size_t written = 0;
            const Status s =
                zstd_compress(context, settings, data + at, n, block, written, data + at - previous, previous);
            if (!s.ok) return s;
            coded.insert(coded.end(), block.data, block.data + written);
            at += n;
            previous = n;
        }
    }
    // With zstd in play the byte archive is tried as well and wins only when strictly smaller.
    // Empty content is skipped then: there are no chunks, and the comparison below stores it.
    if (!zstd || size > 0) {
        std::vector<uint8_t> packed;
        const Status s = compress_bytes(data, size, packed, options);
        if (!s.ok) return s;
        if (!zstd || packed.size() < coded.size()) {
            coded.swap(packed);
            zstd = false;
        }
    }
    // A tie goes to storing, which needs no decoding. Empty content ends here at any effort from 2
    // on, because no coding is smaller than 0 bytes.
    if (coded.size() >= size) {
        info.stored = true;
        info.kind = FrameKind::bytes;
        archive.assign(data, data + size);
        return status_ok();
    }
    info.kind = zstd ? FrameKind::zstd : FrameKind::bytes;
    archive.swap(coded);
    return status_ok();
}

Status compress_framed_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& framed, const Options& options) {
    framed.clear();
    if (options.effort < 1 || options.effort > MAX_EFFORT) return status_error(ErrorCode::invalid_argument, "effort");
    // The writer makes the frame directly for these efforts. The rest compress to a byte archive
    // first and wrap it below.
    if (zstd_frame_effort(options.effort)) return write_byte_frame(data, size, framed, options);
    std::vector<uint8_t> archive;
    Status s = compress_bytes(data, size, archive, options);
    if (!s.ok) return s;
    FrameInfo info;
    info.kind = FrameKind::bytes;
    info.source = SourceFormat::file;
    info.original_size = size;
    // Hashes the content and not the archive, so a reader can check what it restored.
    info.content_checksum = content_checksum_bytes(data, size);
    return wrap_frame(info, archive.data(), archive.size(), framed);
}

// On success `records` holds what the caller may want to write back. When the restored pixels do
// not match the checksum, `picture` is not handed over.
Status decompress_framed_picture(const uint8_t* data, size_t size, Picture& picture, std::vector<FrameRecord>& records,
                                 FrameInfo& info, const std::string& name, const Options& options) {
    picture = Picture{};
    records.clear();
    Status s = read_frame(data, size, info, name);
    if (!s.ok) return s;
    if (info.kind != FrameKind::image && info.kind != FrameKind::picture_bands)
        return status_error(ErrorCode::invalid_argument, "not an image frame");
    uint32_t channels = 0;
    uint32_t depth = 0;
    // Picture has room for 8-bit RGB only, so other pictures are turned away before any decoding.
    if (!frame_picture_kind(info.records, channels, depth) || channels != 3 || depth != 8)
        return status_error(ErrorCode::invalid_argument, "not an 8-bit RGB frame");
    if (info.kind == FrameKind::picture_bands) {
        // An 8-bit RGB picture in bands (as tpz and compress_framed_samples write them).
        SamplePicture bands;
        s = decompress_picture_layers(data, info, bands, name, options);
        if (!s.ok) return small_frame_damage(info, std::move(s), name);
        // Its checksum leaves out the picture's own records (the band table), as for any kind.
        if (content_checksum_samples(sample_view(bands), info.records) != info.content_checksum)
            return status_error(ErrorCode::checksum_mismatch, name);
        // Filled only after the checksum matched, and the samples are swapped in, so the pixels
        // are not copied.
        picture.width = bands.width;
        picture.height = bands.height;
        picture.rgb.swap(bands.samples);
        for (const FrameRecord& r : info.records)
            if (!is_picture_record(r)) records.push_back(r);
        return s;
    } else {
        s = decompress_image(data + info.archive_offset, info.archive_size, picture, name, options);
        if (!s.ok) return small_frame_damage(info, std::move(s), name);
    }
    // For a version 3 frame this is also the first check of the header, records and archive, since
    // their hash is mixed into `info.content_checksum`.
    if (content_checksum_picture(picture.rgb.data(), picture.width, picture.height, info.records) !=
        info.content_checksum) {
        picture = Picture{};
        return status_error(ErrorCode::checksum_mismatch, name);
    }
    records = info.records;
    return s;
}

Status decompress_framed_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& bytes, FrameInfo& info,
                               const std::string& name, const Options& options) {
    bytes.clear();
    // The streamed layouts (byte archive or zstd chunks) through the stream reader; the small
    // header's byte frames through the frame reader too, which takes all three of its codings.
    if (is_streamed_frame(data, size)) return restore_streamed_frame(data, size, bytes, info, name, options);
    if (has_frame_magic(data, size) && size > 4 && data[4] == FRAME_VERSION_3) {
        Status s = read_frame(data, size, info, name);
        if (!s.ok) return s;
        if (!is_byte_kind(info.kind)) return status_error(ErrorCode::invalid_argument, "not a byte frame");
        // The whole layout states its size: the limit is checked before anything is restored.
        s = check_restore_limits(0, info.original_size, options, name);
        if (!s.ok) return s;
        return read_byte_frame(data, size, bytes, info, name, options);
    }
    Status s = read_frame(data, size, info, name);
    if (!s.ok) return s;
    // The older layouts hold no zstd frames, so FrameKind::bytes is the one kind to accept.
    if (info.kind != FrameKind::bytes) return status_error(ErrorCode::invalid_argument, "not a byte frame");
    s = check_restore_limits(0, info.original_size, options, name);
    if (!s.ok) return s;
    s = decompress_bytes(data + info.archive_offset, info.archive_size, bytes, name, options);
    if (!s.ok) {
        bytes.clear();
        return s;
    }
    // The length is compared first, which spares the hash when it is already wrong. `bytes` is
    // emptied on a mismatch, so the caller never receives content that failed the check.
    if (bytes.size() != info.original_size ||
        content_checksum_bytes(bytes.data(), bytes.size()) != info.content_checksum) {
        bytes.clear();
        return status_error(ErrorCode::checksum_mismatch, name);
    }
    return s;
}

// A chunk record's data begins with the four letters of its type, followed by the chunk's own
// data. Other kinds, and records too short to hold a type, give an empty string.
std::string png_chunk_type(const FrameRecord& record) {
    if ((record.kind != RecordKind::png_chunk_before && record.kind != RecordKind::png_chunk_after) ||
        record.data.size() < 4)
        return std::string();
    return std::string(record.data.begin(), record.data.begin() + 4);
}

// A pixmap header and 1536 trailing bytes give "exact pixmap header, 1.5 KB after the pixels".
// Chunks that are only counted come after the named parts, whatever their order in the frame, and
// no records give an empty string.
std::string describe_records(const std::vector<FrameRecord>& records) {
    std::vector<std::string> parts;
    size_t text_chunks = 0;
    size_t other_chunks = 0;
    bool rebuilt = false;
    for (const FrameRecord& record : records) {
        if (is_picture_record(record)) continue;
        // A PNG's critical chunks (IHDR, PLTE: upper-case first letter) are the picture itself.
        if (record.data.size() >= 4 && record.data[0] >= 'A' && record.data[0] <= 'Z' &&
            (record.kind == RecordKind::png_chunk_before || record.kind == RecordKind::png_chunk_after))
            continue;
        // Leaves out the four type letters, so the size shown is that of the chunk's data.
        const size_t data_size = record.data.size() >= 4 ? record.data.size() - 4 : 0;
        const std::string type = png_chunk_type(record);
        if (record.kind == RecordKind::png_deflate) rebuilt = true;
        // These three serve the rebuilding of the PNG and say nothing to a user one by one.
        // Without this they would be counted as other chunks.
        if (record.kind == RecordKind::png_deflate || record.kind == RecordKind::png_filters ||
            record.kind == RecordKind::png_chunks)
            continue;
        if (record.kind == RecordKind::pixmap_header) parts.push_back("exact pixmap header");
        else if (record.kind == RecordKind::trailing_bytes) parts.push_back(size_text(record.data.size()) + " after the pixels");
        else if (type == "iCCP") parts.push_back("ICC " + size_text(data_size));
        else if (type == "eXIf") parts.push_back("EXIF " + size_text(data_size));
        else if (type == "tEXt" || type == "zTXt" || type == "iTXt") ++text_chunks;
        else ++other_chunks;
    }
    if (text_chunks > 0) parts.push_back(std::to_string(text_chunks) + (text_chunks == 1 ? " text chunk" : " text chunks"));
    if (other_chunks > 0)
        parts.push_back(std::to_string(other_chunks) + (other_chunks == 1 ? " other chunk" : " other chunks"));
    if (rebuilt) parts.push_back("PNG rebuilt exactly");
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

}  // namespace tilepress
