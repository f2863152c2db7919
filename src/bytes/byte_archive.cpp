// Byte archive: a plain sequence of records, one per 50000-byte block of the input.
//
//   tag 0  coded   length L (u32 LE), then L bytes of entropy block
//   tag 1  run     value (1 byte), then count N (u32 LE): the block is N copies of the value
//   tag 2  stored  length N (u32 LE), then the N bytes of the block
//
// The record logic is written once over a byte source and a byte sink, which are a FILE* or
// memory, as the three steps of an ordered pipeline (read, code, write). One thread runs them in
// turn over one slot; more threads code the blocks of a ring of slots at once and write them in
// order. Either way the memory is a few fixed buffers per thread, whatever the size of the file.
#include "bytes/byte_archive.hpp"

#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "buffer.hpp"
#include "bytes/ordered_pipeline.hpp"
#include "entropy/entropy.hpp"
#include "output_file.hpp"
#include "thread_count.hpp"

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
//
// Writes go to the file descriptor, gathered: write() notes where the bytes are (they stay in
// place until flush()), and flush() hands them all to the system in one writev.
struct FileSink {
    static constexpr int MAX_PENDING = 16;
    OutputFile* output;
    const std::string* path;
    iovec pending[MAX_PENDING] = {};
    int count = 0;

    bool start() { return output->file != nullptr || output_open(*output, *path); }

    bool write(const uint8_t* src, size_t n) {
        if (n == 0) return true;
        if (count == MAX_PENDING && !flush()) return false;
        pending[count++] = iovec{const_cast<uint8_t*>(src), n};
        return true;
    }

    bool flush() {
        if (count == 0) return true;
        const int fd = fileno(output->file);
        iovec* next = pending;
        int left = count;
        count = 0;
        while (left > 0) {
            const ssize_t r = writev(fd, next, left);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            // Step over what was written, which may end inside an entry.
            auto written = static_cast<size_t>(r);
            while (left > 0 && written >= next->iov_len) {
                written -= next->iov_len;
                ++next;
                --left;
            }
            if (left > 0) {
                next->iov_base = static_cast<uint8_t*>(next->iov_base) + written;
                next->iov_len -= written;
            }
        }
        return true;
    }
};

struct MemorySink {
    std::vector<uint8_t>* out;
    bool start() { return true; }
    bool write(const uint8_t* src, size_t n) {
        out->insert(out->end(), src, src + n);
        return true;
    }
    bool flush() { return true; }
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

// Blocks or records per slot when threads share the work: batches of a few blocks keep the
// threads' hand-overs rare next to the coding (about 0.5 ms a batch) and the reads and writes
// large, while the ring stays at a few hundred kilobytes per thread.
constexpr uint32_t BATCH_BLOCKS = 4;

// Compression: each item is a batch of up to `batch` blocks of 50000 input bytes (the last block
// of the input shorter), each coded into one record.
template <class Source, class Sink>
struct CompressStage {
    Source& in;
    Sink& out;
    const Names& names;
    uint32_t batch;
    Status end = status_ok();  // how the reading ended (reader thread)
    bool input_done = false;   // reader thread

    struct Record {
        uint8_t head[6];  // the tag and fields
        uint32_t head_size;
        const uint8_t* body;  // the bytes after the fields
        uint32_t body_size;
    };
    struct Slot {
        Buffer<uint8_t> blocks;  // the input blocks, one after another
        Buffer<uint8_t> packed;  // their entropy blocks, one bound apart
        Buffer<Record> records;
        uint32_t size = 0;  // bytes in `blocks`
    };

    bool prepare(Slot& slot) {
        size_t packed = 0;
        return slot.blocks.allocate(size_t{BLOCK_SIZE} * batch) &&
               checked_mul(entropy_compress_bound(BLOCK_SIZE), batch, packed) && slot.packed.allocate(packed) &&
               slot.records.allocate(batch);
    }

    bool read(Slot& slot) {
        if (input_done) return false;
        // One read of whole blocks: the same blocks as reading them one at a time.
        slot.size = static_cast<uint32_t>(in.read(slot.blocks.data, size_t{BLOCK_SIZE} * batch));
        if (in.failed()) end = status_error(ErrorCode::read_failed, names.source);
        input_done = !end.ok || slot.size < BLOCK_SIZE * batch;
        return end.ok && slot.size > 0;
    }

    void work(Slot& slot) {
        const uint32_t bound = entropy_compress_bound(BLOCK_SIZE);
        for (uint32_t b = 0, at = 0; at < slot.size; ++b, at += BLOCK_SIZE) {
            const uint8_t* block = slot.blocks.data + at;
            const uint32_t n = std::min(BLOCK_SIZE, slot.size - at);
            uint8_t* packed = slot.packed.data + size_t{b} * bound;
            Record& record = slot.records.data[b];
            const uint32_t r = entropy_compress(packed, bound, block, n);
            if (r > 1 && !entropy_is_error(r)) {
                record.head[0] = TAG_CODED;
                put_le32(record.head + 1, r);
                record.head_size = 5;
                record.body = packed;
                record.body_size = r;
            } else if (r == 1) {
                record.head[0] = TAG_RUN;
                record.head[1] = block[0];
                put_le32(record.head + 2, n);
                record.head_size = 6;
                record.body = nullptr;
                record.body_size = 0;
            } else {  // 0, or an error code (the bound rules it out): the block is kept as it is
                record.head[0] = TAG_STORED;
                put_le32(record.head + 1, n);
                record.head_size = 5;
                record.body = block;
                record.body_size = n;
            }
        }
    }

    Status write(Slot& slot) {
        const uint32_t blocks = (slot.size + BLOCK_SIZE - 1) / BLOCK_SIZE;
        for (uint32_t b = 0; b < blocks; ++b) {
            const Record& record = slot.records.data[b];
            if (!out.write(record.head, record.head_size) || !out.write(record.body, record.body_size))
                return status_error(ErrorCode::write_failed, names.sink);
        }
        if (!out.flush()) return status_error(ErrorCode::write_failed, names.sink);
        return status_ok();
    }

    Status finish() { return end; }
};

// Decompression: each item is a batch of up to `batch` complete records. The reader splits the
// archive into records (they delimit themselves), skipping unknown tag bytes; it stops at the end
// of the archive, at a record that is cut or too long, and after a stored record of length 0.
template <class Source, class Sink>
struct DecompressStage {
    Source& in;
    Sink& out;
    const Names& names;
    const std::string& archive_name;
    uint32_t batch;

    enum class End { reading, archive_end, empty_stored, damaged };
    End end = End::reading;   // reader thread
    bool any_byte = false;    // reader thread: the archive is not empty
    bool started = false;     // writer: a record has completed and the output exists

    struct Record {
        uint8_t tag;
        uint8_t value;      // a run's byte
        uint32_t length;    // payload bytes, or a run's count
        uint32_t produced;  // bytes to write after work()
        bool decoded;       // false: the coded record does not decode
    };
    struct Slot {
        Buffer<uint8_t> payload;   // each record's bytes after its fields, RECORD_LIMIT apart
        Buffer<uint8_t> expanded;  // decoded or expanded bytes, RECORD_LIMIT apart
        Buffer<Record> records;
        uint32_t count = 0;
    };

    bool prepare(Slot& slot) {
        return slot.payload.allocate(size_t{RECORD_LIMIT} * batch) &&
               slot.expanded.allocate(size_t{RECORD_LIMIT} * batch) && slot.records.allocate(batch);
    }

    // Reads one record; false (with `end` set) when there is none.
    bool read_record(Record& record, uint8_t* payload) {
        for (;;) {
            if (in.read(&record.tag, 1) != 1) return stop(End::archive_end);
            any_byte = true;
            uint8_t field[5];
            if (record.tag == TAG_CODED || record.tag == TAG_STORED) {
                if (in.read(field, 4) != 4) return stop(End::damaged);
                record.length = get_le32(field);
                if (record.length > RECORD_LIMIT || in.read(payload, record.length) != record.length)
                    return stop(End::damaged);
                if (record.tag == TAG_STORED && record.length == 0) return stop(End::empty_stored);
                return true;
            }
            if (record.tag == TAG_RUN) {
                if (in.read(field, 5) != 5) return stop(End::damaged);
                record.value = field[0];
                record.length = get_le32(field + 1);
                if (record.length > RECORD_LIMIT) return stop(End::damaged);
                return true;
            }
            // Any other tag byte is skipped.
        }
    }

    bool stop(End how) {
        end = how;
        return false;
    }

    bool read(Slot& slot) {
        slot.count = 0;
        while (end == End::reading && slot.count < batch &&
               read_record(slot.records.data[slot.count], slot.payload.data + size_t{slot.count} * RECORD_LIMIT))
            ++slot.count;
        return slot.count > 0;
    }

    void work(Slot& slot) {
        for (uint32_t i = 0; i < slot.count; ++i) {
            Record& record = slot.records.data[i];
            uint8_t* expanded = slot.expanded.data + size_t{i} * RECORD_LIMIT;
            record.decoded = true;
            record.produced = record.length;
            if (record.tag == TAG_CODED) {
                const uint8_t* payload = slot.payload.data + size_t{i} * RECORD_LIMIT;
                const uint32_t r = entropy_decompress(expanded, RECORD_LIMIT, payload, record.length);
                record.decoded = !entropy_is_error(r);
                record.produced = record.decoded ? r : 0;
            } else if (record.tag == TAG_RUN) {
                std::memset(expanded, record.value, record.length);
            }
        }
    }

    // The output is created once the first record is complete, before its bytes are written.
    Status start() {
        if (!started && !out.start()) return status_error(ErrorCode::open_failed, names.sink);
        started = true;
        return status_ok();
    }

    Status write(Slot& slot) {
        Status status = status_ok();
        for (uint32_t i = 0; i < slot.count && status.ok; ++i) {
            const Record& record = slot.records.data[i];
            if (!record.decoded) {
                status = status_error(ErrorCode::archive_damaged, archive_name);
                break;  // the records before it are still written
            }
            status = start();
            if (!status.ok) return status;
            const uint8_t* bytes = (record.tag == TAG_STORED ? slot.payload.data : slot.expanded.data) +
                                   size_t{i} * RECORD_LIMIT;
            if (!out.write(bytes, record.produced)) return status_error(ErrorCode::write_failed, names.sink);
        }
        if (!out.flush()) return status_error(ErrorCode::write_failed, names.sink);
        return status;
    }

    Status finish() {
        // A record that ends early: a read error if the stream says so, else damage.
        if (in.failed()) return status_error(ErrorCode::read_failed, names.source);
        if (end == End::damaged) return status_error(ErrorCode::archive_damaged, archive_name);
        // An empty archive is the archive of an empty file; a non-empty one in which no record
        // completes is not a byte archive.
        if (end == End::archive_end && !started && any_byte) return status_error(ErrorCode::archive_damaged, archive_name);
        return start();
    }
};

template <class Source, class Sink>
Status compress_records(Source& in, Sink& out, const Names& names, unsigned threads) {
    const unsigned workers = resolve_thread_count(threads);
    CompressStage<Source, Sink> stage{in, out, names, workers <= 1 ? 1 : BATCH_BLOCKS};
    return workers <= 1 ? run_serial(stage) : run_ordered(stage, workers);
}

template <class Source, class Sink>
Status decompress_records(Source& in, Sink& out, const Names& names, const std::string& archive_name,
                          unsigned threads) {
    const unsigned workers = resolve_thread_count(threads);
    DecompressStage<Source, Sink> stage{in, out, names, archive_name, workers <= 1 ? 1 : BATCH_BLOCKS};
    return workers <= 1 ? run_serial(stage) : run_ordered(stage, workers);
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

Status byte_compress(const std::string& archive_path, const std::string& input_path, unsigned threads) {
    FileCloser input;
    Status status = open_source(input, input_path, archive_path);
    if (!status.ok) return status;
    OutputFile archive;
    if (!output_open(archive, archive_path)) return status_error(ErrorCode::open_failed, archive_path);
    FileSource in{input.file};
    FileSink out{&archive, &archive_path};
    status = compress_records(in, out, Names{input_path, archive_path}, threads);
    return finish_output(std::move(status), archive, archive_path, false);
}

Status byte_decompress(const std::string& archive_path, const std::string& output_path, unsigned threads) {
    FileCloser archive;
    Status status = open_source(archive, archive_path, output_path);
    if (!status.ok) return status;
    OutputFile output;
    FileSource in{archive.file};
    FileSink out{&output, &output_path};
    status = decompress_records(in, out, Names{archive_path, output_path}, archive_path, threads);
    // A damaged archive keeps the complete records before the damage; a failed write keeps nothing.
    const bool keep = status.code == ErrorCode::archive_damaged || status.code == ErrorCode::read_failed;
    return finish_output(std::move(status), output, output_path, keep);
}

Status byte_compress_memory(const uint8_t* data, size_t size, std::vector<uint8_t>& archive, unsigned threads) {
    archive.clear();
    MemorySource in{data, size};
    MemorySink out{&archive};
    static const std::string memory = "memory";
    return compress_records(in, out, Names{memory, memory}, threads);
}

Status byte_decompress_memory(const uint8_t* archive, size_t size, std::vector<uint8_t>& out, const std::string& name,
                              unsigned threads) {
    out.clear();
    MemorySource in{archive, size};
    MemorySink sink{&out};
    return decompress_records(in, sink, Names{name, name}, name, threads);
}

}  // namespace tilepress::detail
