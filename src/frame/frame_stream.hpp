// Byte frames as a stream: a writer that frames a byte archive while the input still comes, and a
// reader that checks and restores one byte frame from bytes fed in pieces of any size. Both keep a
// bounded working set (the byte stream's ring of batches), whatever the size of the content.
//
// The writer holds the first FRAME_HOLD_LIMIT bytes of input: a file that ends within them gets
// the seekable layout (version 1, the archive size and checksums in the header), anything longer
// the streamed layout (version 2, flags bit 0), whose chunks leave as they are coded. Either way
// the bytes depend only on the content, not on the thread count or on where the output goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.hpp"
#include "tilepress/frame.h"

namespace tilepress::detail {

// Input held before the writer commits to the streamed layout.
constexpr size_t FRAME_HOLD_LIMIT = size_t{4} << 20;

// Where framed (or restored) bytes go: the pieces in order, valid during the call only.
struct FrameSink {
    void* context = nullptr;
    Status (*write)(void* context, const BytePiece* pieces, size_t count) = nullptr;
};

// The small header (version 3, the whole layout) as far as the `size` bytes at `data` go. When
// they end inside it, `need` is set to more bytes than `size` (at least one more) and the status
// is ok; otherwise `need` is 0 and the fields are set. The varints must be as short as they can
// be. Fails with frame_damaged for a kind, source or flags that no writer makes.
struct SmallHeader {
    FrameKind kind = FrameKind::bytes;
    SourceFormat source = SourceFormat::file;
    uint8_t flags = 0;
    uint64_t original_size = 0;
    uint64_t archive_size = 0;   // the original size when stored
    uint64_t records_size = 0;
    uint64_t checksum = 0;       // as written: the content checksum xor XXH3-64 of the header's
                                 // bytes before it, the stored records and the archive
    size_t size = 0;             // bytes of the header through the checksum
};
[[nodiscard]] Status parse_small_header(const uint8_t* data, size_t size, SmallHeader& header, size_t& need,
                                        const std::string& name);

// The small header's one checksum is checked against the restored content, so damage to its
// archive may first show as an archive that does not decode: that is the frame's damage too.
[[nodiscard]] Status small_frame_damage(const FrameInfo& info, Status s, const std::string& name);

struct FrameWriter;

// Opens a writer. `raw`: the bare byte archive, without a frame. `hold_limit`: the input held
// before the streamed layout is taken (FRAME_HOLD_LIMIT; tests take less). `output_thread`: with
// worker threads, the sink is called on a thread of its own, beside the caller's reading (see
// byte_stream_open); otherwise on the caller's thread, from within the room, commit and finish
// calls.
// `effort`: 1 writes the byte archive's frames (versions 1 and 2); from 2, where zstd is built
// in, the content is coded with zstd at the effort's level (version 3: the small header, or
// the streamed layout of zstd chunks), or kept as the byte archive or as it is where that is
// smaller (the small header only).
[[nodiscard]] Status frame_writer_open(FrameWriter*& writer, const FrameSink& sink, unsigned threads, bool raw,
                                       const std::string& name, size_t hold_limit = FRAME_HOLD_LIMIT,
                                       bool output_thread = false, int effort = 1);
// `room` bytes at `at` may take the next input, which frame_writer_commit then takes.
[[nodiscard]] Status frame_writer_room(FrameWriter& writer, uint8_t*& at, size_t& room);
[[nodiscard]] Status frame_writer_commit(FrameWriter& writer, size_t size);
// Codes the rest and writes the end of the frame.
[[nodiscard]] Status frame_writer_finish(FrameWriter& writer);
// Bytes written so far.
[[nodiscard]] uint64_t frame_writer_output_size(const FrameWriter& writer);
void frame_writer_close(FrameWriter* writer);

// What the first bytes of a frame say, as far as they go.
struct FramePeek {
    uint8_t version = 0;
    FrameKind kind = FrameKind::bytes;
    bool streamed = false;       // the streamed layout: its length shows only at its end
    uint64_t frame_size = 0;     // the seekable layout: the whole frame's bytes
    size_t header_size = 0;      // bytes of the header (before any records)
};

// Reads the start of a frame from the `size` bytes at `data`. `need` is set to the bytes it takes
// when there are too few (0 when decided): the status is then ok. Fails with frame_magic,
// frame_version or frame_damaged (a kind or flags that no writer makes).
[[nodiscard]] Status frame_peek(const uint8_t* data, size_t size, FramePeek& peek, size_t& need,
                                const std::string& name);

struct FrameReader;

// Opens a reader of one byte frame (either layout) whose restored bytes go to `sink` (on its
// own thread with `output_thread`, as for the writer). `decode`
// false (listing): the frame's structure and frame checksum are checked, nothing is restored, and
// the sink is not called. `raw`: the input is a bare byte archive, not a frame; it ends only where
// the input does.
[[nodiscard]] Status frame_reader_open(FrameReader*& reader, const FrameSink& sink, unsigned threads, bool decode,
                                       bool raw, const std::string& name, bool output_thread = false);
// Feeds the next bytes. `used` is set to the bytes that belong to the frame; once its end has been
// read and checked, frame_reader_done is true and the rest of `data` is not taken.
[[nodiscard]] Status frame_reader_write(FrameReader& reader, const uint8_t* data, size_t size, size_t& used);
[[nodiscard]] bool frame_reader_done(const FrameReader& reader);
// The input has ended: a frame not done is cut short (a bare archive is finished here).
[[nodiscard]] Status frame_reader_finish(FrameReader& reader);
// What the frame said (kind, source, original size, version); valid once done.
[[nodiscard]] const FrameInfo& frame_reader_info(const FrameReader& reader);
// Bytes of the frame read, and bytes restored.
[[nodiscard]] uint64_t frame_reader_input_size(const FrameReader& reader);
[[nodiscard]] uint64_t frame_reader_output_size(const FrameReader& reader);
void frame_reader_close(FrameReader* reader);

// ---- the streamed layout held whole in memory (frame_memory.cpp) ---------------------------------

// True when the bytes at `data` start a byte frame of the streamed layout.
[[nodiscard]] bool is_streamed_frame(const uint8_t* data, size_t size);
// read_frame for the streamed layout: the chunks' structure and the frame checksum are checked
// (nothing is decoded), and bytes after the frame's end are damage. `info` gets the kind, source,
// version and original size; its archive offset and size cover the chunks.
[[nodiscard]] Status read_streamed_frame(const uint8_t* data, size_t size, FrameInfo& info, const std::string& name);
// decompress_framed_bytes for the streamed layout: every chunk is checked as it is restored.
[[nodiscard]] Status restore_streamed_frame(const uint8_t* data, size_t size, std::vector<uint8_t>& bytes,
                                            FrameInfo& info, const std::string& name, const Options& options);

}  // namespace tilepress::detail
