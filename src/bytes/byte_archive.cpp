// Byte archive files and buffers, coded through the byte stream (byte_stream.hpp): the input is
// read straight into the stream's reused batches, the records are written from them, gathered, as
// each batch is done. The memory is the stream's ring of batches, whatever the size of the file.
#include "bytes/byte_archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/buffer.hpp"
#include "bytes/byte_stream.hpp"
#include "common/output_file.hpp"

namespace tilepress::detail {

namespace {

constexpr size_t ARCHIVE_READ = size_t{256} << 10;  // archive bytes read at a time when restoring

// Closes an input stream on every way out.
struct FileCloser {
    FILE* file = nullptr;
    FileCloser() = default;
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    ~FileCloser() {
        if (file != nullptr) std::fclose(file);
    }
};

// Closes a stream on every way out.
struct StreamCloser {
    ByteStream* stream = nullptr;
    StreamCloser() = default;
    StreamCloser(const StreamCloser&) = delete;
    StreamCloser& operator=(const StreamCloser&) = delete;
    ~StreamCloser() { byte_stream_close(stream); }
};

// Reads up to `size` bytes, fewer only at the end of the file; -1 on a read error.
ssize_t read_full(int fd, uint8_t* at, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, at + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The output of a file operation. For restoring, the file is opened only when the first record
// is complete (or at the end of an archive that is complete without one), so an archive without
// a complete record never creates or truncates it.
struct FileOutput {
    OutputFile* output;
    const std::string* path;
};

Status write_batch_to_file(void* context, const ByteBatch& batch) {
    const FileOutput& out = *static_cast<const FileOutput*>(context);
    if (batch.count == 0 && !batch.complete) return status_ok();  // damage before any record
    if (out.output->file == nullptr && !output_open(*out.output, *out.path))
        return status_error(ErrorCode::open_failed, *out.path);
    if (!write_pieces(fileno(out.output->file), batch.pieces, batch.count))
        return status_error(ErrorCode::write_failed, *out.path);
    return status_ok();
}

Status append_batch(void* context, const ByteBatch& batch) {
    auto& out = *static_cast<std::vector<uint8_t>*>(context);
    for (size_t i = 0; i < batch.count; ++i) out.insert(out.end(), batch.pieces[i].data, batch.pieces[i].data + batch.pieces[i].size);
    return status_ok();
}

// True when `path` exists and is the file already open as `opened` (same device and inode).
bool same_file(FILE* opened, const std::string& path) {
    struct stat a {};
    struct stat b {};
    if (fstat(fileno(opened), &a) != 0 || stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens `source_path` to read, refusing a `sink_path` that names the same file.
Status open_source(FileCloser& source, const std::string& source_path, const std::string& sink_path) {
    source.file = std::fopen(source_path.c_str(), "rb");
    if (source.file == nullptr) return status_error(ErrorCode::open_failed, source_path);
    if (same_file(source.file, sink_path)) return status_error(ErrorCode::same_file, sink_path);
    return status_ok();
}

// Closes the output of a finished run; a failed run, or a failed close, removes what it wrote
// unless `keep` (the complete records before a damaged one) says otherwise.
Status finish_output(Status status, OutputFile& output, const std::string& path, bool keep) {
    if ((status.ok || keep) && !output_close(output)) {
        status = status_error(ErrorCode::write_failed, path);
        keep = false;
    }
    if (!status.ok && !keep) output_discard(output, path);
    return status;
}

// Feeds the file `in` to a compressing stream, read straight into its batches.
Status compress_from(ByteStream& stream, int fd, const std::string& input_path) {
    for (;;) {
        uint8_t* at = nullptr;
        size_t room = 0;
        Status status = byte_stream_room(stream, at, room);
        if (!status.ok) return status;
        const ssize_t n = read_full(fd, at, room);
        if (n < 0) return status_error(ErrorCode::read_failed, input_path);
        status = byte_stream_commit(stream, static_cast<size_t>(n));
        if (!status.ok) return status;
        if (static_cast<size_t>(n) < room) return byte_stream_finish(stream);
    }
}

}  // namespace

Status byte_compress(const std::string& archive_path, const std::string& input_path, unsigned threads) {
    FileCloser input;
    Status status = open_source(input, input_path, archive_path);
    if (!status.ok) return status;
    OutputFile archive;
    if (!output_open(archive, archive_path)) return status_error(ErrorCode::open_failed, archive_path);
    FileOutput out{&archive, &archive_path};
    StreamCloser stream;
    status = byte_stream_open(stream.stream, ByteStreamMode::compress, threads,
                              ByteStreamHooks{&out, write_batch_to_file, nullptr, {}}, archive_path, true);
    if (status.ok) status = compress_from(*stream.stream, fileno(input.file), input_path);
    byte_stream_close(std::exchange(stream.stream, nullptr));  // no write is under way any more
    return finish_output(std::move(status), archive, archive_path, false);
}

Status byte_decompress(const std::string& archive_path, const std::string& output_path, unsigned threads) {
    FileCloser archive;
    Status status = open_source(archive, archive_path, output_path);
    if (!status.ok) return status;
    OutputFile output;
    FileOutput out{&output, &output_path};
    StreamCloser stream;
    Buffer<uint8_t> chunk;
    status = byte_stream_open(stream.stream, ByteStreamMode::restore, threads,
                              ByteStreamHooks{&out, write_batch_to_file, nullptr, {}}, archive_path, true);
    if (status.ok && !chunk.allocate(ARCHIVE_READ)) status = allocation_failure();
    while (status.ok) {
        const ssize_t n = read_full(fileno(archive.file), chunk.data, ARCHIVE_READ);
        if (n < 0) {
            // The records before the failed read are kept, as for a cut archive.
            const Status finished = byte_stream_finish(*stream.stream, false);
            status = finished.ok ? status_error(ErrorCode::read_failed, archive_path) : finished;
            break;
        }
        if (n == 0) {
            status = byte_stream_finish(*stream.stream);
            break;
        }
        status = byte_stream_write(*stream.stream, chunk.data, static_cast<size_t>(n));
        if (byte_stream_ended(*stream.stream)) {
            status = byte_stream_finish(*stream.stream);
            break;
        }
    }
    byte_stream_close(std::exchange(stream.stream, nullptr));  // no write is under way any more
    // A damaged archive keeps the complete records before the damage; a failed write keeps nothing.
    const bool keep = status.code == ErrorCode::archive_damaged || status.code == ErrorCode::read_failed;
    return finish_output(std::move(status), output, output_path, keep);
}

Status byte_compress_memory(const uint8_t* data, size_t size, std::vector<uint8_t>& archive, unsigned threads) {
    archive.clear();
    StreamCloser stream;
    Status status = byte_stream_open(stream.stream, ByteStreamMode::compress, threads,
                                     ByteStreamHooks{&archive, append_batch, nullptr, {}}, "memory");
    if (status.ok) status = byte_stream_write(*stream.stream, data, size);
    if (status.ok) status = byte_stream_finish(*stream.stream);
    return status;
}

Status byte_decompress_memory(const uint8_t* archive, size_t size, std::vector<uint8_t>& out, const std::string& name,
                              unsigned threads) {
    out.clear();
    StreamCloser stream;
    Status status = byte_stream_open(stream.stream, ByteStreamMode::restore, threads,
                                     ByteStreamHooks{&out, append_batch, nullptr, {}}, name);
    if (status.ok) status = byte_stream_write(*stream.stream, archive, size);
    const Status finished = byte_stream_finish(*stream.stream);
    return status.ok ? finished : status;
}

}  // namespace tilepress::detail
