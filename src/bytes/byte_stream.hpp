// Byte archives coded as a stream: the caller hands in bytes as they come, the records leave
// through a callback in batches, and the memory is a ring of fixed buffers (about 2 MB per
// worker thread), whatever the length of the stream.
//
// A batch is up to STREAM_BATCH records: 8 blocks of 50000 bytes when compressing, 8 records of
// the archive when restoring. Batches are cut at the same places at every thread count, so
// whatever is made of them (the chunks of the tpz frame's streaming form) is the same bytes too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.hpp"
#include "tilepress/tilepress.h"

namespace tilepress::detail {

constexpr uint32_t STREAM_BLOCK = 50000;          // bytes of input per record
constexpr uint32_t STREAM_RECORD_LIMIT = 60000;   // the longest record payload a reader takes
constexpr uint32_t STREAM_BATCH = 8;              // records per batch
// The most archive bytes a batch of records may take (STREAM_BATCH records of the longest kind).
constexpr size_t STREAM_BATCH_ARCHIVE_LIMIT = size_t{STREAM_BATCH} * (5 + STREAM_RECORD_LIMIT);

using ::tilepress::BytePiece;

// One batch as it leaves the stream, in order.
struct ByteBatch {
    const BytePiece* pieces = nullptr;  // compressing: the records' bytes; restoring: one piece per record
    size_t count = 0;
    uint64_t input_size = 0;   // bytes taken in for the batch (plain bytes, or archive bytes)
    uint64_t output_size = 0;  // bytes of the pieces together
    uint64_t digest = 0;       // the digest hook's value (0 without one)
    bool complete = true;      // restoring: false when a record of the batch does not decode (the
                               // pieces are the records before it; the stream then fails)
};

// The digest of a batch, computed on a worker thread beside the coding: the archive bytes and the
// plain bytes of the batch, each as a list of pieces in order.
using BatchDigest = uint64_t (*)(const BytePiece* archive, size_t archive_count, const BytePiece* plain,
                                 size_t plain_count);

// A coder of whole batches in place of the byte archive's records (the frame's second coder).
// Compressing, a batch is up to `batch_input` plain bytes, coded into at most `batch_output`
// bytes; restoring (restore_batches only), a batch of up to `batch_input` coded bytes restores to
// the content size handed in with it (at most `batch_output`). `chained`: each batch may refer to
// the plain bytes of the batch before it (when compressing its input, when restoring its output),
// so that the coding keeps its reach across batches; restoring then codes the batches one after
// another, beside the reading and the writing. A batch handed on holds one piece.
struct BatchCoder {
    void* context = nullptr;
    size_t batch_input = 0;
    size_t batch_output = 0;
    bool chained = false;
    // Compressing, chained: room before each batch for the tail of the batch before it (up to
    // this many bytes), copied there before the batch is coded, so that the coder sees the two as
    // one run of memory (zstd codes a prefix right before its input 15 % faster and a little
    // smaller than one elsewhere, and the same way whatever the allocator did).
    size_t prefix_room = 0;
    // On a coder thread; `coder` numbers it from 0 to byte_stream_coders() - 1 (for per-thread
    // state). Codes the `size` bytes at `in` into `out` and sets `written` (compressing: at most
    // `capacity`; restoring: exactly `capacity`, the batch's content size, or a failure).
    // `previous` is the previous batch's plain bytes when chained, empty for the first batch.
    Status (*code)(void* context, unsigned coder, const uint8_t* in, size_t size, uint8_t* out, size_t capacity,
                   size_t& written, const uint8_t* previous, size_t previous_size) = nullptr;
};

struct ByteStreamHooks {
    void* context = nullptr;
    // In order (on the caller's thread, or the output thread): takes one batch; a failure stops the stream with that status. The
    // pieces stay valid during the call only. Called for every batch that holds a record, and
    // once with no record at the successful end of a stream that had none.
    Status (*batch)(void* context, const ByteBatch& batch) = nullptr;
    BatchDigest digest = nullptr;  // may be null
    BatchCoder coder;              // code null: the byte archive's records
};

enum class ByteStreamMode {
    compress,         // plain bytes in, records out
    restore,          // a byte archive in pieces of any size in, restored bytes out
    restore_batches,  // whole batches of records in (byte_stream_batch), restored bytes out
};

struct ByteStream;

// Opens a stream; `name` stands for the archive in the messages of a restoring stream.
// `output_thread`: with worker threads, the batch hook is called on a thread of its own, which
// writes the output beside the caller's reading (the hook must then touch nothing the caller
// uses before finish returns); otherwise it is called on the caller's thread.
[[nodiscard]] Status byte_stream_open(ByteStream*& stream, ByteStreamMode mode, unsigned threads,
                                      const ByteStreamHooks& hooks, const std::string& name,
                                      bool output_thread = false);

// Compressing: where the next plain bytes may be put (`room` > 0 bytes at `at`), to be followed
// by byte_stream_commit with the number put there. No copy is made of bytes placed so.
[[nodiscard]] Status byte_stream_room(ByteStream& stream, uint8_t*& at, size_t& room);
[[nodiscard]] Status byte_stream_commit(ByteStream& stream, size_t size);

// Compressing: plain bytes; restoring: the next archive bytes, in pieces of any size.
[[nodiscard]] Status byte_stream_write(ByteStream& stream, const uint8_t* data, size_t size);

// The coder threads a stream's batch coder may be called on (at least 1).
[[nodiscard]] unsigned byte_stream_coders(const ByteStream& stream);

// restore_batches: `size` archive bytes of whole records (at most STREAM_BATCH of them, at most
// STREAM_BATCH_ARCHIVE_LIMIT bytes) go at `at`; byte_stream_commit(size) then hands them on. A
// batch that is not whole records fails with archive_damaged when it is restored.
// With a batch coder, `content_size` is the bytes the batch restores to.
[[nodiscard]] Status byte_stream_batch(ByteStream& stream, size_t size, uint8_t*& at, uint64_t content_size = 0);

// Codes and hands on everything taken in. Restoring: an archive that ends inside a record, or a
// non-empty one without a complete record, is "Error loading archive '<name>'\n".
// `at_end` false: the input stopped short (a read failed); only the complete records are handed
// on, without the checks of the end.
[[nodiscard]] Status byte_stream_finish(ByteStream& stream, bool at_end = true);

// Restoring: true once a stored record of length 0 has ended the archive (bytes after it are
// taken and ignored).
[[nodiscard]] bool byte_stream_ended(const ByteStream& stream);

// Stops the workers and frees everything; a stream not finished is abandoned.
void byte_stream_close(ByteStream* stream);

}  // namespace tilepress::detail
