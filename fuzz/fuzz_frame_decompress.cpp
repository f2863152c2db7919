// The tpz frame reader on arbitrary bytes, then the whole restore that `tpz -t` does, for frames of
// every version, kind and layout. The oracles ask only that the library agree with itself:
//   1. the input as one frame: refused with one of the frame's messages, or read; a frame that is
//      read restores (bytes, or a picture of any kind) or is refused with a data failure; what
//      restores has the size the frame says, restores the same with two threads, and framed again
//      by the library reads back as the same content;
//   2. the input as frames one after another (tpz -c a b > ab.tpz): each frame by the length its
//      header (or, streamed, its end) gives, checked as in 1, and a byte frame restored by the
//      stream reader exactly as by the in-memory call;
//   3. with the frame checksum of a version 1 or 2 header made right, so that mutations reach the
//      fields, the records and the archive behind it; with the content checksum made right as
//      well, a frame whose archive decodes must restore exactly what its archive gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/status.hpp"
#include "frame/frame_stream.hpp"
#include "tilepress/frame.h"
#include "tilepress/tilepress.h"

using namespace tilepress;

namespace {

const std::string NAME = "fuzz.tpz";
constexpr size_t ROUND_TRIP_LIMIT = size_t{1} << 20;  // content framed again only up to this
constexpr int MOST_FRAMES = 8;

std::string message_of(ErrorCode code) {
    std::string message = error_message_format(code);
    if (const auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, NAME);
    return message;
}

// A failure of the data: one of these codes, with that code's exact message.
void expect_data_failure(const Status& s) {
    if (s.ok) return;
    switch (s.code) {
        case ErrorCode::frame_magic:
        case ErrorCode::frame_version:
        case ErrorCode::frame_truncated:
        case ErrorCode::frame_damaged:
        case ErrorCode::checksum_mismatch:
        case ErrorCode::image_damaged:
        case ErrorCode::archive_damaged:
        case ErrorCode::image_too_large:
        case ErrorCode::coder_unavailable:
            if (s.message != message_of(s.code)) std::abort();
            return;
        default:
            std::abort();
    }
}

void put_u64(std::vector<uint8_t>& frame, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) frame[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool same_records(const std::vector<FrameRecord>& a, const std::vector<FrameRecord>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].data != b[i].data) return false;
    return true;
}

// What a frame restores to: its bytes, or its picture and metadata records.
struct Content {
    Status status;
    bool picture = false;
    std::vector<uint8_t> bytes;
    SamplePicture samples;
    std::vector<FrameRecord> records;
};

bool same_content(const Content& a, const Content& b) {
    return a.status.ok == b.status.ok && a.status.code == b.status.code && a.bytes == b.bytes &&
           a.samples.width == b.samples.width && a.samples.height == b.samples.height &&
           a.samples.channels == b.samples.channels && a.samples.depth == b.samples.depth &&
           a.samples.samples == b.samples.samples && same_records(a.records, b.records);
}

// The restore of `tpz -t` by the call for the frame's kind; its result checked for what the
// frame says.
Content restore(const uint8_t* data, size_t size, const FrameInfo& read, unsigned threads) {
    Content c;
    FrameInfo info;
    Options options;
    options.threads = threads;
    c.picture = !is_byte_kind(read.kind);
    if (c.picture) {
        c.status = decompress_framed_samples(data, size, c.samples, c.records, info, NAME, options);
        expect_data_failure(c.status);
        if (c.status.ok) {
            const uint64_t expected = static_cast<uint64_t>(c.samples.width) * static_cast<uint64_t>(c.samples.height) *
                                      c.samples.channels * (c.samples.depth / 8);
            if (c.samples.width < 0 || c.samples.height < 0 || c.samples.channels < 1 || c.samples.channels > 4 ||
                (c.samples.depth != 8 && c.samples.depth != 16) || c.samples.samples.size() != expected)
                std::abort();
            for (const FrameRecord& r : c.records)
                if (is_picture_record(r)) std::abort();  // only metadata comes back
        } else if (!c.samples.samples.empty() || !c.records.empty()) {
            std::abort();
        }
    } else {
        c.status = decompress_framed_bytes(data, size, c.bytes, info, NAME, options);
        expect_data_failure(c.status);
        if (c.status.ok && c.bytes.size() != read.original_size) std::abort();
        if (!c.status.ok && !c.bytes.empty()) std::abort();
    }
    return c;
}

// Content that restored, framed again by the library, reads back as the same content.
void check_framed_again(const Content& c, const FrameInfo& info) {
    if (!c.status.ok) return;
    std::vector<uint8_t> again;
    Status s;
    Options options;
    options.effort = 1;
    if (c.picture) {
        if (c.samples.samples.size() > ROUND_TRIP_LIMIT) return;
        s = compress_framed_samples(sample_view(c.samples), info.source, info.original_size, c.records, again, NAME,
                                    options);
    } else {
        if (c.bytes.size() > ROUND_TRIP_LIMIT) return;
        options.effort = 2;
        s = compress_framed_original(c.bytes.data(), c.bytes.size(), info.source, again, options);
    }
    // Records the writer does not take for this source (its own rules) are no fault of the reader.
    if (!s.ok) {
        if (s.code != ErrorCode::invalid_argument) std::abort();
        return;
    }
    FrameInfo back_info;
    if (!read_frame(again.data(), again.size(), back_info, NAME).ok) std::abort();
    const Content back = restore(again.data(), again.size(), back_info, 1);
    if (!back.status.ok || back.picture != c.picture || back.bytes != c.bytes ||
        back.samples.samples != c.samples.samples || back.samples.width != c.samples.width ||
        back.samples.height != c.samples.height || back.samples.channels != c.samples.channels ||
        back.samples.depth != c.samples.depth || !same_records(back.records, c.records))
        std::abort();
}

Status append(void* context, const BytePiece* pieces, size_t count) {
    auto& out = *static_cast<std::vector<uint8_t>*>(context);
    for (size_t i = 0; i < count; ++i) out.insert(out.end(), pieces[i].data, pieces[i].data + pieces[i].size);
    return detail::status_ok();
}

// A byte frame through the stream reader, fed in pieces of 7 bytes: where it ends, its status
// and what it restores, complete chunks only.
struct Streamed {
    Status status;
    size_t used = 0;
    std::vector<uint8_t> bytes;
};

Streamed stream_restore(const uint8_t* data, size_t size, bool decode) {
    Streamed r;
    detail::FrameReader* reader = nullptr;
    r.status = detail::frame_reader_open(reader, detail::FrameSink{&r.bytes, append}, 1, decode, false, NAME);
    while (r.status.ok && r.used < size && !detail::frame_reader_done(*reader)) {
        size_t used = 0;
        r.status = detail::frame_reader_write(*reader, data + r.used, std::min<size_t>(7, size - r.used), used);
        r.used += used;
    }
    if (r.status.ok && !detail::frame_reader_done(*reader)) r.status = detail::frame_reader_finish(*reader);
    detail::frame_reader_close(reader);
    return r;
}

// Checks one frame held whole; returns whether it read.
bool check_frame(const uint8_t* data, size_t size) {
    FrameInfo info;
    const Status s = read_frame(data, size, info, NAME);
    expect_data_failure(s);
    if (!s.ok) return false;
    if (info.archive_offset > size || info.archive_size > size - info.archive_offset) std::abort();
    const Content one = restore(data, size, info, 1);
    if (!same_content(one, restore(data, size, info, 2))) std::abort();
    check_framed_again(one, info);
    if (!one.picture) {
        // The stream reader takes the same frame to the same end and the same bytes.
        const Streamed streamed = stream_restore(data, size, true);
        if (streamed.status.ok != one.status.ok) std::abort();
        if (one.status.ok && (streamed.used != size || streamed.bytes != one.bytes)) std::abort();
    }
    return true;
}

// The length of the frame that starts at `data`, or 0 when its start does not say one.
size_t frame_length(const uint8_t* data, size_t size) {
    detail::FramePeek peek;
    size_t need = 0;
    if (!detail::frame_peek(data, size, peek, need, NAME).ok || need != 0) return 0;
    if (!peek.streamed) return peek.frame_size <= size ? static_cast<size_t>(peek.frame_size) : 0;
    const Streamed listed = stream_restore(data, size, false);
    return listed.status.ok ? listed.used : 0;
}

// Version 1 and 2 headers: the frame checksum covers the first 36 bytes and all after the header.
void fix_frame_checksum(std::vector<uint8_t>& frame) {
    std::vector<uint8_t> covered(frame.begin(), frame.begin() + 36);
    covered.insert(covered.end(), frame.begin() + FRAME_HEADER_SIZE, frame.end());
    put_u64(frame, 36, checksum_bytes(covered.data(), covered.size()));
}

void check_fixed(const uint8_t* data, size_t size) {
    if (size < FRAME_HEADER_SIZE || !has_frame_magic(data, size) || (data[4] != FRAME_VERSION && data[4] != FRAME_VERSION_2) ||
        data[7] != 0)
        return;
    std::vector<uint8_t> frame(data, data + size);
    fix_frame_checksum(frame);
    FrameInfo info;
    const Status s = read_frame(frame.data(), frame.size(), info, NAME);
    expect_data_failure(s);
    if (!s.ok) return;
    const Content first = restore(frame.data(), frame.size(), info, 1);
    if (!same_content(first, restore(frame.data(), frame.size(), info, 2))) std::abort();
    check_framed_again(first, info);

    // The archive decoded without the content checks gives the content the checksum should cover.
    const uint8_t* archive = frame.data() + info.archive_offset;
    SamplePicture samples;
    std::vector<uint8_t> bytes;
    uint64_t content = 0;
    if (!first.picture) {
        if (info.kind != FrameKind::bytes) return;
        if (!decompress_bytes(archive, info.archive_size, bytes).ok) {
            if (first.status.ok) std::abort();
            return;
        }
        content = content_checksum_bytes(bytes.data(), bytes.size());
        put_u64(frame, 8, bytes.size());
    } else {
        if (!decompress_picture_layers(frame.data(), info, samples, NAME, Options{}).ok) {
            if (first.status.ok) std::abort();
            return;
        }
        content = content_checksum_samples(sample_view(samples), info.records);
    }
    // A frame that restored agrees with its archive; one refused only for its checksum had a
    // checksum that the content does not have.
    if (first.status.ok && (first.bytes != bytes || first.samples.samples != samples.samples)) std::abort();
    if (!first.status.ok) {
        const bool matches = content == info.content_checksum && (first.picture || bytes.size() == info.original_size);
        if (first.status.code != ErrorCode::checksum_mismatch || matches) std::abort();
    }
    put_u64(frame, 28, content);
    fix_frame_checksum(frame);
    if (!read_frame(frame.data(), frame.size(), info, NAME).ok) std::abort();
    const Content fixed = restore(frame.data(), frame.size(), info, 1);
    if (!fixed.status.ok || fixed.bytes != bytes || fixed.samples.samples != samples.samples) std::abort();
    check_framed_again(fixed, info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool whole = check_frame(data, size);
    // Frames one after another; a single frame that read is its own first and only one.
    size_t at = 0;
    for (int i = 0; i < MOST_FRAMES && at < size; ++i) {
        const size_t length = frame_length(data + at, size - at);
        if (length == 0) break;
        if (whole && length != size) std::abort();  // the frame read whole ends where its header says
        if (!(whole && i == 0)) (void)check_frame(data + at, length);
        at += length;
    }
    check_fixed(data, size);
    return 0;
}
