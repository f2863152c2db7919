// The tpz frame reader on arbitrary bytes, then the whole restore that `tpz -t` does: decode the
// archive and check the content checksum. The input is read three ways:
//   1. as it is: refused with one of the frame's messages, or read;
//   2. with its frame checksum made right, so that mutations reach the fields, the records and the
//      archive behind it: read, decoded, and the content checksum compared;
//   3. with its content checksum (and a byte frame's original size) made right as well: a frame
//      whose archive decodes must then restore exactly what the bare archive gives.
// A frame that is read writes back as the same frame, and reads back as the same fields and records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tilepress/frame.h"
#include "tilepress/tilepress.h"

using namespace tilepress;

namespace {

const std::string NAME = "fuzz.tpz";

std::string message_of(ErrorCode code) {
    std::string message = error_message_format(code);
    if (const auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, NAME);
    return message;
}

// A failed call must carry one of the expected codes, with that code's exact message.
void expect_failure_among(const Status& s, std::initializer_list<ErrorCode> codes) {
    if (s.ok) return;
    bool known = false;
    for (ErrorCode code : codes) known = known || s.code == code;
    if (!known || s.message != message_of(s.code)) std::abort();
}

void put_u64(std::vector<uint8_t>& frame, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) frame[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The frame checksum covers the header's first 36 bytes and everything after the header.
void fix_frame_checksum(std::vector<uint8_t>& frame) {
    std::vector<uint8_t> covered(frame.begin(), frame.begin() + 36);
    covered.insert(covered.end(), frame.begin() + FRAME_HEADER_SIZE, frame.end());
    put_u64(frame, 36, checksum_bytes(covered.data(), covered.size()));
}

bool same_records(const std::vector<FrameRecord>& a, const std::vector<FrameRecord>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].data != b[i].data) return false;
    return true;
}

bool record_fits(RecordKind kind, SourceFormat source) {
    if (source == SourceFormat::pixmap) return kind == RecordKind::pixmap_header || kind == RecordKind::trailing_bytes;
    if (source == SourceFormat::png) return kind == RecordKind::png_chunk_before || kind == RecordKind::png_chunk_after;
    return false;
}

// What a read frame must look like, and that writing it again gives a frame that reads the same.
void check_read_frame(const std::vector<uint8_t>& frame, const FrameInfo& info) {
    if (info.archive_offset < FRAME_HEADER_SIZE || info.archive_offset + info.archive_size != frame.size()) std::abort();
    if (info.kind == FrameKind::image) {
        if (info.source != SourceFormat::pixmap && info.source != SourceFormat::png) std::abort();
    } else if (info.kind != FrameKind::bytes || info.source != SourceFormat::file) {
        std::abort();
    }
    bool trailing = false;
    for (const FrameRecord& record : info.records) {
        if (!record_fits(record.kind, info.source)) std::abort();
        trailing = trailing || record.kind == RecordKind::trailing_bytes;
    }
    std::vector<uint8_t> again;
    const Status s = wrap_frame(info, frame.data() + info.archive_offset, info.archive_size, again);
    if (!s.ok) std::abort();
    // Trailing bytes are stored as a byte archive, which the writer may code differently from the
    // frame's writer; everything else is stored as it is, so the frame comes back byte for byte.
    if (!trailing && again != frame) std::abort();
    FrameInfo back;
    if (!read_frame(again.data(), again.size(), back, NAME).ok) std::abort();
    if (back.kind != info.kind || back.source != info.source || back.original_size != info.original_size ||
        back.content_checksum != info.content_checksum || back.archive_size != info.archive_size ||
        !same_records(back.records, info.records))
        std::abort();
}

// The restore of `tpz -t`: the decoded content, or the reason it was refused.
struct Restore {
    Status status;
    Picture picture;
    std::vector<FrameRecord> records;
    std::vector<uint8_t> bytes;
};

Restore restore(const std::vector<uint8_t>& frame, FrameKind kind) {
    Restore r;
    FrameInfo info;
    const Options options;
    if (kind == FrameKind::image) {
        r.status = decompress_framed_picture(frame.data(), frame.size(), r.picture, r.records, info, NAME, options);
        expect_failure_among(r.status, {ErrorCode::image_damaged, ErrorCode::checksum_mismatch});
        if (r.status.ok) {
            if (r.picture.rgb.size() != 3 * static_cast<size_t>(r.picture.width) * static_cast<size_t>(r.picture.height))
                std::abort();
            if (content_checksum_picture(r.picture.rgb.data(), r.picture.width, r.picture.height, r.records) !=
                info.content_checksum)
                std::abort();
        } else if (!r.picture.rgb.empty() || !r.records.empty()) {
            std::abort();
        }
    } else {
        r.status = decompress_framed_bytes(frame.data(), frame.size(), r.bytes, info, NAME, options);
        expect_failure_among(r.status, {ErrorCode::archive_damaged, ErrorCode::checksum_mismatch});
        if (r.status.ok && (r.bytes.size() != info.original_size ||
                            content_checksum_bytes(r.bytes.data(), r.bytes.size()) != info.content_checksum))
            std::abort();
        if (!r.status.ok && !r.bytes.empty()) std::abort();
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> frame(data, data + size);
    FrameInfo info;
    Status s = read_frame(frame.data(), frame.size(), info, NAME);
    expect_failure_among(s, {ErrorCode::frame_magic, ErrorCode::frame_version, ErrorCode::frame_truncated,
                             ErrorCode::frame_damaged});
    if (s.ok) check_read_frame(frame, info);
    if (size < FRAME_HEADER_SIZE || !has_frame_magic(data, size) || data[4] != FRAME_VERSION) {
        if (s.ok) std::abort();  // no frame is read without its magic, version and whole header
        return 0;
    }

    fix_frame_checksum(frame);
    s = read_frame(frame.data(), frame.size(), info, NAME);
    // With the checksum right, only lengths, fields and records can be wrong.
    expect_failure_among(s, {ErrorCode::frame_truncated, ErrorCode::frame_damaged});
    if (!s.ok) return 0;
    check_read_frame(frame, info);
    const Restore first = restore(frame, info.kind);

    // The bare archive decoded by itself gives the content whose checksum the frame should carry.
    const uint8_t* archive = frame.data() + info.archive_offset;
    Picture picture;
    std::vector<uint8_t> bytes;
    uint64_t content = 0;
    if (info.kind == FrameKind::image) {
        if (!decompress_image(archive, info.archive_size, picture).ok) {
            if (first.status.ok || first.status.code != ErrorCode::image_damaged) std::abort();
            return 0;
        }
        content = content_checksum_picture(picture.rgb.data(), picture.width, picture.height, info.records);
    } else {
        if (!decompress_bytes(archive, info.archive_size, bytes).ok) {
            if (first.status.ok || first.status.code != ErrorCode::archive_damaged) std::abort();
            return 0;
        }
        content = content_checksum_bytes(bytes.data(), bytes.size());
        put_u64(frame, 8, bytes.size());
    }
    // A frame that restored agrees with the bare archive; one refused only for its checksum had a
    // checksum that the content does not have.
    if (first.status.ok && (first.picture.rgb != picture.rgb || first.bytes != bytes)) std::abort();
    if (!first.status.ok) {
        const bool matches =
            content == info.content_checksum && (info.kind == FrameKind::image || bytes.size() == info.original_size);
        if (first.status.code != ErrorCode::checksum_mismatch || matches) std::abort();
    }

    put_u64(frame, 28, content);
    fix_frame_checksum(frame);
    const Restore fixed = restore(frame, info.kind);
    if (!fixed.status.ok) std::abort();
    if (fixed.picture.width != picture.width || fixed.picture.height != picture.height ||
        fixed.picture.rgb != picture.rgb || fixed.bytes != bytes || !same_records(fixed.records, info.records))
        std::abort();
    return 0;
}
