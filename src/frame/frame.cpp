// The tpz frame: header, metadata records and checksums around an unchanged archive.
#include "tilepress/frame.h"

#include <cstdio>
#include <cstring>
#include <new>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/endian.hpp"
#include "common/restore_limits.hpp"
#include "common/status.hpp"
#include "frame/frame_stream.hpp"
#include "image/image_archive.hpp"

namespace tilepress {

using namespace detail;

namespace {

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

bool known_record(uint8_t kind) { return (kind >= 1 && kind <= 6) || kind == 10 || (kind >= 13 && kind <= 15); }

// An image archive comes from a pixmap or a PNG picture; a byte archive from any file, or (from
// version 2) from a pixmap or PNG kept as it was.
bool kind_fits_source(FrameKind kind, SourceFormat source) {
    if (kind == FrameKind::image || kind == FrameKind::picture_bands)
        return source == SourceFormat::pixmap || source == SourceFormat::png;
    if (kind == FrameKind::bytes)
        return source == SourceFormat::file || source == SourceFormat::pixmap || source == SourceFormat::png;
    return false;
}

// Which records a source may carry: a pixmap's header and trailing bytes, a PNG's chunks and
// (version 2) its bytes after IEND; both the picture's layout and layers.
bool record_fits_source(RecordKind kind, SourceFormat source) {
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
    if ((kind == FrameKind::bytes && source != SourceFormat::file) || kind == FrameKind::picture_bands)
        return FRAME_VERSION_2;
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
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    XXH3_64bits_update(&state, head, FRAME_CHECKSUM_OFFSET);
    if (records_size > 0) XXH3_64bits_update(&state, records, records_size);
    if (archive_size > 0) XXH3_64bits_update(&state, archive, archive_size);
    return XXH3_64bits_digest(&state);
}

std::string size_text(size_t bytes) {
    char text[32];
    if (bytes < 1000) std::snprintf(text, sizeof text, "%zu B", bytes);
    else if (bytes < 1000 * 1000) std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1000.0);
    else std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

bool has_frame_magic(const uint8_t* data, size_t size) {
    return size >= sizeof FRAME_MAGIC && std::memcmp(data, FRAME_MAGIC, sizeof FRAME_MAGIC) == 0;
}

uint64_t checksum_bytes(const uint8_t* data, size_t size) { return XXH3_64bits(size > 0 ? data : nullptr, size); }

uint64_t content_checksum_bytes(const uint8_t* data, size_t size) { return checksum_bytes(data, size); }

static_assert(sizeof(XXH3_state_t) <= sizeof(BytesChecksum::state) && alignof(XXH3_state_t) <= 64,
              "BytesChecksum holds an XXH3 state");

void bytes_checksum_start(BytesChecksum& sum) { XXH3_64bits_reset(new (sum.state) XXH3_state_t); }

void bytes_checksum_add(BytesChecksum& sum, const uint8_t* data, size_t size) {
    if (size > 0) XXH3_64bits_update(std::launder(reinterpret_cast<XXH3_state_t*>(sum.state)), data, size);
}

uint64_t bytes_checksum_value(const BytesChecksum& sum) {
    return XXH3_64bits_digest(std::launder(reinterpret_cast<const XXH3_state_t*>(sum.state)));
}

void picture_checksum_start(BytesChecksum& sum, int32_t width, int32_t height) {
    bytes_checksum_start(sum);
    uint8_t head[8];
    store_le32(head, static_cast<uint32_t>(width));
    store_le32(head + 4, static_cast<uint32_t>(height));
    bytes_checksum_add(sum, head, sizeof head);
}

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

uint64_t content_checksum_picture(const uint8_t* rgb, int32_t width, int32_t height,
                                  const std::vector<FrameRecord>& records) {
    BytesChecksum sum;
    picture_checksum_start(sum, width, height);
    const size_t pixel_bytes = 3 * static_cast<size_t>(width < 0 ? 0 : width) * static_cast<size_t>(height < 0 ? 0 : height);
    bytes_checksum_add(sum, rgb, pixel_bytes);
    return picture_checksum_finish(sum, records);
}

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
        const std::vector<uint8_t>* stored = &record.data;
        if (record.kind == RecordKind::trailing_bytes) {
            const Status s = compress_bytes(record.data.data(), record.data.size(), packed);
            if (!s.ok) return s;
            stored = &packed;
        }
        if (stored->size() > UINT32_MAX - RECORD_HEAD_SIZE || records.size() > UINT32_MAX - RECORD_HEAD_SIZE - stored->size())
            return status_error(ErrorCode::invalid_argument, "metadata over 4 GB");
        records.push_back(static_cast<uint8_t>(record.kind));
        put_u32(records, static_cast<uint32_t>(stored->size()));
        records.insert(records.end(), stored->begin(), stored->end());
    }
    head.reserve(FRAME_HEADER_SIZE + records.size());
    head.insert(head.end(), FRAME_MAGIC, FRAME_MAGIC + sizeof FRAME_MAGIC);
    const uint8_t version = needed_version(info.kind, info.source, info.records);
    head.push_back(info.version > version && info.version <= FRAME_VERSION_2 ? info.version : version);
    head.push_back(static_cast<uint8_t>(info.kind));
    head.push_back(static_cast<uint8_t>(info.source));
    head.push_back(0);  // flags
    put_u64(head, info.original_size);
    put_u64(head, archive_size);
    put_u32(head, static_cast<uint32_t>(records.size()));
    put_u64(head, info.content_checksum);
    put_u64(head, frame_checksum(head.data(), records.data(), records.size(), archive, archive_size));
    head.insert(head.end(), records.begin(), records.end());
    return status_ok();
}

Status wrap_frame(const FrameInfo& info, const uint8_t* archive, size_t archive_size, std::vector<uint8_t>& framed) {
    Status s = make_frame_header(info, archive, archive_size, framed);
    if (!s.ok) return s;
    framed.insert(framed.end(), archive, archive + archive_size);
    return s;
}

Status read_frame(const uint8_t* data, size_t size, FrameInfo& info, const std::string& name) {
    info = FrameInfo{};
    if (!has_frame_magic(data, size)) {
        // A file shorter than the magic that agrees with it so far was cut, not something else.
        if (size < sizeof FRAME_MAGIC && size > 0 && std::memcmp(data, FRAME_MAGIC, size) == 0)
            return status_error(ErrorCode::frame_truncated, name);
        return status_error(ErrorCode::frame_magic, name);
    }
    if (size < 5) return status_error(ErrorCode::frame_truncated, name);
    if (data[4] != FRAME_VERSION && data[4] != FRAME_VERSION_2) return status_error(ErrorCode::frame_version, name);
    // A byte frame of the streamed layout: its chunks are walked as the stream reader walks them.
    if (is_streamed_frame(data, size)) return read_streamed_frame(data, size, info, name);
    if (size < FRAME_HEADER_SIZE) return status_error(ErrorCode::frame_truncated, name);
    const uint64_t archive_size = load_le64(data + 16);
    const uint32_t records_size = load_le32(data + 24);
    const size_t body = size - FRAME_HEADER_SIZE;
    if (data[5] == static_cast<uint8_t>(FrameKind::image) &&
        (archive_size < IMAGE_ARCHIVE_FRAME_BYTES || archive_size > MAX_IMAGE_ARCHIVE_BYTES))
        return status_error(ErrorCode::frame_damaged, name);
    if (records_size > body || archive_size > body - records_size) return status_error(ErrorCode::frame_truncated, name);
    // Bytes after the archive are damage too: the frame names its exact length.
    if (archive_size != body - records_size) return status_error(ErrorCode::frame_damaged, name);
    const uint8_t* records = data + FRAME_HEADER_SIZE;
    const uint8_t* archive = records + records_size;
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
    size_t at = 0;
    while (at < records_size) {
        if (records_size - at < RECORD_HEAD_SIZE) return status_error(ErrorCode::frame_damaged, name);
        const uint8_t kind = records[at];
        const uint32_t length = load_le32(records + at + 1);
        at += RECORD_HEAD_SIZE;
        if (!known_record(kind) || !record_fits_source(static_cast<RecordKind>(kind), info.source) ||
            info.kind == FrameKind::bytes ||
            length > records_size - at)
            return status_error(ErrorCode::frame_damaged, name);
        FrameRecord record;
        record.kind = static_cast<RecordKind>(kind);
        if (record.kind == RecordKind::trailing_bytes) {
            const Status s = decompress_bytes(records + at, length, record.data, name);
            if (!s.ok) return s.code == ErrorCode::out_of_memory ? s : status_error(ErrorCode::frame_damaged, name);
        } else {
            record.data.assign(records + at, records + at + length);
        }
        info.records.push_back(std::move(record));
        at += length;
    }
    // A version 1 frame holds nothing that only version 2 can say.
    if (info.version == FRAME_VERSION && needed_version(info.kind, info.source, info.records) != FRAME_VERSION)
        return status_error(ErrorCode::frame_damaged, name);
    return status_ok();
}

Status compress_framed_picture(const uint8_t* rgb, int32_t width, int32_t height, SourceFormat source,
                               uint64_t original_size, const std::vector<FrameRecord>& records,
                               std::vector<uint8_t>& framed, const std::string& name, const Options& options) {
    framed.clear();
    std::vector<uint8_t> archive;
    Status s = compress_image(rgb, width, height, archive, name, options);
    if (!s.ok) return s;
    FrameInfo info;
    info.kind = FrameKind::image;
    info.source = source;
    info.original_size = original_size;
    info.records = records;
    info.content_checksum = content_checksum_picture(rgb, width, height, records);
    return wrap_frame(info, archive.data(), archive.size(), framed);
}

Status compress_framed_bytes(const uint8_t* data, size_t size, std::vector<uint8_t>& framed, const Options& options) {
    framed.clear();
    std::vector<uint8_t> archive;
    Status s = compress_bytes(data, size, archive, options);
    if (!s.ok) return s;
    FrameInfo info;
    info.kind = FrameKind::bytes;
    info.source = SourceFormat::file;
    info.original_size = size;
    info.content_checksum = content_checksum_bytes(data, size);
    return wrap_frame(info, archive.data(), archive.size(), framed);
}

Status decompress_framed_picture(const uint8_t* data, size_t size, Picture& picture, std::vector<FrameRecord>& records,
                                 FrameInfo& info, const std::string& name, const Options& options) {
    picture = Picture{};
    records.clear();
    Status s = read_frame(data, size, info, name);
    if (!s.ok) return s;
    if (info.kind != FrameKind::image) return status_error(ErrorCode::invalid_argument, "not an image frame");
    uint32_t channels = 0;
    uint32_t depth = 0;
    if (!frame_picture_kind(info.records, channels, depth) || channels != 3 || depth != 8)
        return status_error(ErrorCode::invalid_argument, "not an 8-bit RGB frame");
    s = decompress_image(data + info.archive_offset, info.archive_size, picture, name, options);
    if (!s.ok) return s;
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
    if (is_streamed_frame(data, size)) return restore_streamed_frame(data, size, bytes, info, name, options);
    Status s = read_frame(data, size, info, name);
    if (!s.ok) return s;
    if (info.kind != FrameKind::bytes) return status_error(ErrorCode::invalid_argument, "not a byte frame");
    s = check_restore_limits(0, info.original_size, options, name);
    if (!s.ok) return s;
    s = decompress_bytes(data + info.archive_offset, info.archive_size, bytes, name, options);
    if (!s.ok) {
        bytes.clear();
        return s;
    }
    if (bytes.size() != info.original_size ||
        content_checksum_bytes(bytes.data(), bytes.size()) != info.content_checksum) {
        bytes.clear();
        return status_error(ErrorCode::checksum_mismatch, name);
    }
    return s;
}

std::string png_chunk_type(const FrameRecord& record) {
    if ((record.kind != RecordKind::png_chunk_before && record.kind != RecordKind::png_chunk_after) ||
        record.data.size() < 4)
        return std::string();
    return std::string(record.data.begin(), record.data.begin() + 4);
}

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
        const size_t data_size = record.data.size() >= 4 ? record.data.size() - 4 : 0;
        const std::string type = png_chunk_type(record);
        if (record.kind == RecordKind::png_deflate) rebuilt = true;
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
