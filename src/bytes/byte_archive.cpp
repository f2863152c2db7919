// Byte archive: a plain sequence of records, one per 50000-byte block of the input.
//
//   tag 0  coded   length L (u32 LE), then L bytes of entropy block
//   tag 1  run     value (1 byte), then count N (u32 LE): the block is N copies of the value
//   tag 2  stored  length N (u32 LE), then the N bytes of the block
//
// The record logic is written once over a byte source and a byte sink, which are a FILE* or
// memory; everything streams through two fixed buffers, whatever the size of the file.
#include "bytes/byte_archive.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "buffer.hpp"
#include "output_file.hpp"
#include "entropy/entropy.hpp"

namespace tilepress::detail {

namespace {

constexpr uint32_t BLOCK_SIZE = 50000;
constexpr uint32_t RECORD_LIMIT = 60000;  // the decompressor's buffers; the writer stays at 50000
constexpr uint8_t TAG_CODED = 0;
constexpr uint8_t TAG_RUN = 1;
constexpr uint8_t TAG_STORED = 2;

struct FileSource {
    FILE* file;
    size_t read(uint8_t* dst, size_t n) { return std::fread(dst, 1, n, file); }
    bool failed() const { return std::ferror(file) != 0; }
};

struct MemorySource {
    const uint8_t* data;
    size_t size;
    size_t position = 0;
    size_t read(uint8_t* dst, size_t n) {
        const size_t available = size - position;
        if (n > available) n = available;
        if (n > 0) std::memcpy(dst, data + position, n);
        position += n;
        return n;
    }
    bool failed() const { return false; }
};

// The output file is opened by start(), which the decompressor calls only once the first record
// is complete, so an archive without one never creates or truncates it.
struct FileSink {
    OutputFile* output;
    const std::string* path;
    bool start() { return output->file != nullptr || output_open(*output, *path); }
    bool write(const uint8_t* src, size_t n) { return n == 0 || std::fwrite(src, 1, n, output->file) == n; }
};

struct MemorySink {
    std::vector<uint8_t>* out;
    bool start() { return true; }
    bool write(const uint8_t* src, size_t n) {
        out->insert(out->end(), src, src + n);
        return true;
    }
};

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

void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Names of the files in messages.
struct Names {
    const std::string& source;  // input (compression) or archive (decompression)
    const std::string& sink;    // archive (compression) or output (decompression)
};

template <class Source, class Sink>
Status compress_records(Source& in, Sink& out, const Names& names, uint8_t* block, uint8_t* packed) {
    const uint32_t packed_capacity = entropy_compress_bound(BLOCK_SIZE);
    for (;;) {
        const auto n = static_cast<uint32_t>(in.read(block, BLOCK_SIZE));
        if (in.failed()) return status_error(ErrorCode::read_failed, names.source);
        if (n == 0) return status_ok();
        const uint32_t r = entropy_compress(packed, packed_capacity, block, n);
        uint8_t head[6];
        bool written = false;
        if (r > 1 && !entropy_is_error(r)) {
            head[0] = TAG_CODED;
            put_le32(head + 1, r);
            written = out.write(head, 5) && out.write(packed, r);
        } else if (r == 1) {
            head[0] = TAG_RUN;
            head[1] = block[0];
            put_le32(head + 2, n);
            written = out.write(head, 6);
        } else {  // 0, or an error code (the bound rules it out): the block is kept as it is
            head[0] = TAG_STORED;
            put_le32(head + 1, n);
            written = out.write(head, 5) && out.write(block, n);
        }
        if (!written) return status_error(ErrorCode::write_failed, names.sink);
    }
}

template <class Source, class Sink>
Status decompress_records(Source& in, Sink& out, const Names& names, const std::string& archive_name,
                          uint8_t* payload, uint8_t* expanded) {
    // A record that ends early or does not decode: a read error if the stream says so, else damage.
    const auto damaged = [&]() {
        if (in.failed()) return status_error(ErrorCode::read_failed, names.source);
        return status_error(ErrorCode::archive_damaged, archive_name);
    };
    const auto write_failed = [&]() { return status_error(ErrorCode::write_failed, names.sink); };
    bool started = false;     // a record has completed and the output exists
    bool any_byte = false;    // the archive is not empty
    // Called when a record is complete, before its bytes are written.
    const auto start = [&]() {
        started = true;
        return out.start();
    };
    const auto open_failed = [&]() { return status_error(ErrorCode::open_failed, names.sink); };
    for (;;) {
        uint8_t tag = 0;
        if (in.read(&tag, 1) != 1) {
            if (in.failed()) return status_error(ErrorCode::read_failed, names.source);
            // An empty archive is the archive of an empty file; a non-empty one in which no
            // record completes is not a byte archive.
            if (started) return status_ok();
            if (any_byte) return status_error(ErrorCode::archive_damaged, archive_name);
            return start() ? status_ok() : open_failed();
        }
        any_byte = true;
        uint8_t field[5];
        if (tag == TAG_CODED) {
            if (in.read(field, 4) != 4) return damaged();
            const uint32_t length = get_le32(field);
            if (length > RECORD_LIMIT || in.read(payload, length) != length) return damaged();
            const uint32_t r = entropy_decompress(expanded, RECORD_LIMIT, payload, length);
            if (entropy_is_error(r)) return damaged();
            if (!started && !start()) return open_failed();
            if (!out.write(expanded, r)) return write_failed();
        } else if (tag == TAG_RUN) {
            if (in.read(field, 5) != 5) return damaged();
            const uint32_t count = get_le32(field + 1);
            if (count > RECORD_LIMIT) return damaged();
            if (!started && !start()) return open_failed();
            std::memset(expanded, field[0], count);
            if (!out.write(expanded, count)) return write_failed();
        } else if (tag == TAG_STORED) {
            if (in.read(field, 4) != 4) return damaged();
            const uint32_t length = get_le32(field);
            if (length > RECORD_LIMIT || in.read(payload, length) != length) return damaged();
            if (!started && !start()) return open_failed();
            if (length == 0) return status_ok();  // an empty stored record ends the archive
            if (!out.write(payload, length)) return write_failed();
        }
        // Any other tag byte is skipped.
    }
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

}  // namespace

Status byte_compress(const std::string& archive_path, const std::string& input_path) {
    Buffer<uint8_t> block;
    Buffer<uint8_t> packed;
    if (!block.allocate(BLOCK_SIZE) || !packed.allocate(entropy_compress_bound(BLOCK_SIZE))) return allocation_failure();
    FileCloser input;
    Status status = open_source(input, input_path, archive_path);
    if (!status.ok) return status;
    OutputFile archive;
    if (!output_open(archive, archive_path)) return status_error(ErrorCode::open_failed, archive_path);
    FileSource in{input.file};
    FileSink out{&archive, &archive_path};
    status = compress_records(in, out, Names{input_path, archive_path}, block.data, packed.data);
    return finish_output(std::move(status), archive, archive_path, false);
}

Status byte_decompress(const std::string& archive_path, const std::string& output_path) {
    Buffer<uint8_t> payload;
    Buffer<uint8_t> expanded;
    if (!payload.allocate(RECORD_LIMIT) || !expanded.allocate(RECORD_LIMIT)) return allocation_failure();
    FileCloser archive;
    Status status = open_source(archive, archive_path, output_path);
    if (!status.ok) return status;
    OutputFile output;
    FileSource in{archive.file};
    FileSink out{&output, &output_path};
    status = decompress_records(in, out, Names{archive_path, output_path}, archive_path, payload.data, expanded.data);
    // A damaged archive keeps the complete records before the damage; a failed write keeps nothing.
    const bool keep = status.code == ErrorCode::archive_damaged || status.code == ErrorCode::read_failed;
    return finish_output(std::move(status), output, output_path, keep);
}

Status byte_compress_memory(const uint8_t* data, size_t size, std::vector<uint8_t>& archive) {
    Buffer<uint8_t> block;
    Buffer<uint8_t> packed;
    if (!block.allocate(BLOCK_SIZE) || !packed.allocate(entropy_compress_bound(BLOCK_SIZE))) return allocation_failure();
    archive.clear();
    MemorySource in{data, size};
    MemorySink out{&archive};
    static const std::string memory = "memory";
    return compress_records(in, out, Names{memory, memory}, block.data, packed.data);
}

Status byte_decompress_memory(const uint8_t* archive, size_t size, std::vector<uint8_t>& out, const std::string& name) {
    Buffer<uint8_t> payload;
    Buffer<uint8_t> expanded;
    if (!payload.allocate(RECORD_LIMIT) || !expanded.allocate(RECORD_LIMIT)) return allocation_failure();
    out.clear();
    MemorySource in{archive, size};
    MemorySink sink{&out};
    return decompress_records(in, sink, Names{name, name}, name, payload.data, expanded.data);
}

}  // namespace tilepress::detail
