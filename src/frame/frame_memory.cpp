// A byte frame of the streamed layout held whole in memory: the in-memory calls (read_frame,
// decompress_framed_bytes and what is built on them) read it through the stream reader, so that
// whatever the stream reader takes, a buffer holding the same bytes takes too.
#include <vector>

#include "common/restore_limits.hpp"
#include "common/status.hpp"
#include "frame/frame_stream.hpp"

namespace tilepress::detail {

namespace {

Status append_pieces(void* context, const BytePiece* pieces, size_t count) {
    auto& out = *static_cast<std::vector<uint8_t>*>(context);
    for (size_t i = 0; i < count; ++i) out.insert(out.end(), pieces[i].data, pieces[i].data + pieces[i].size);
    return status_ok();
}

struct ReaderCloser {
    FrameReader* reader = nullptr;
    ~ReaderCloser() { frame_reader_close(reader); }
};

// Feeds the whole buffer to a reader. The frame must end exactly where the buffer does: bytes
// after its end are damage, as they are after the seekable layout's archive.
Status read_all(FrameReader& reader, const uint8_t* data, size_t size, const std::string& name) {
    size_t used = 0;
    Status s = frame_reader_write(reader, data, size, used);
    if (!s.ok) return s;
    if (!frame_reader_done(reader)) return frame_reader_finish(reader);
    if (used != size) return status_error(ErrorCode::frame_damaged, name);
    return status_ok();
}

}  // namespace

bool is_streamed_frame(const uint8_t* data, size_t size) {
    FramePeek peek;
    size_t need = 0;
    return frame_peek(data, size, peek, need, "data").ok && need == 0 && peek.streamed;
}

Status read_streamed_frame(const uint8_t* data, size_t size, FrameInfo& info, const std::string& name) {
    info = FrameInfo{};
    ReaderCloser closer;
    Status s = frame_reader_open(closer.reader, FrameSink{}, 1, false, false, name);
    if (!s.ok) return s;
    s = read_all(*closer.reader, data, size, name);
    if (!s.ok) return s;
    info = frame_reader_info(*closer.reader);
    // No bare archive lies in one piece here: the offset and size cover the chunks (each with its
    // head and checksum) between the header and the end marker.
    constexpr size_t HEADER = 8;
    constexpr size_t END = 8 + 16;  // the end marker, the original size and the frame checksum
    info.archive_offset = HEADER;
    info.archive_size = size - HEADER - END;
    return status_ok();
}

Status restore_streamed_frame(const uint8_t* data, size_t size, std::vector<uint8_t>& bytes, FrameInfo& info,
                              const std::string& name, const Options& options) {
    bytes.clear();
    // The structure and the frame checksum first (cheap: the chunks are skipped, not decoded), so
    // that the original size is known, and held to the limits, before anything is restored.
    Status s = read_streamed_frame(data, size, info, name);
    if (!s.ok) return s;
    s = check_restore_limits(0, info.original_size, options, name);
    if (!s.ok) return s;
    ReaderCloser closer;
    s = frame_reader_open(closer.reader, FrameSink{&bytes, append_pieces}, options.threads, true, false, name);
    if (s.ok) s = read_all(*closer.reader, data, size, name);
    if (!s.ok) {
        std::vector<uint8_t>().swap(bytes);
        return s;
    }
    return status_ok();
}

}  // namespace tilepress::detail
