// Byte frames as a stream (frame_stream.hpp). The streamed layout (version 2, flags bit 0):
//
//   header   magic 0x89 'T' 'P' 'Z', version 2, kind 2 (bytes), source 0 (file), flags 1
//   chunks   each: archive size A (u32, 1..STREAM_BATCH_ARCHIVE_LIMIT), content size C (u32),
//            A bytes of the byte archive (whole records), chunk checksum (u64)
//   end      8 zero bytes (a chunk head of A = 0, C = 0)
//   trailer  original size (u64), frame checksum (u64)
//
// The chunk checksum is XXH3-64 of the chunk's head (A, C), its archive bytes and the C bytes they
// restore, so a chunk is checked as a whole before any of it is written; the frame checksum is
// XXH3-64 of the header, every chunk checksum in order, the end and the original size, so that a
// chunk lost, repeated or moved is caught too. The archive is the chunks' archive bytes one after
// another: the same bytes as the byte archive of the whole content.
#include "frame/frame_stream.hpp"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "bytes/byte_stream.hpp"
#include "coders/zstd_chunks.hpp"
#include "common/endian.hpp"
#include "image/image_archive.hpp"

namespace tilepress::detail {

namespace {

constexpr size_t STREAM_HEADER_SIZE = 8;
constexpr size_t CHUNK_HEAD_SIZE = 8;
constexpr size_t CHUNK_SUM_SIZE = 8;
constexpr size_t TRAILER_SIZE = 16;
constexpr uint32_t CHUNK_CONTENT_LIMIT = STREAM_BATCH * STREAM_RECORD_LIMIT;
constexpr size_t V1_CHECKED_HEAD = 36;  // the seekable layout's frame checksum covers bytes 0..35

// The streamed layout's header: version 2 for byte archive chunks, 3 for zstd chunks.
void stream_header(uint8_t* out, bool zstd) {
    std::memcpy(out, FRAME_MAGIC, sizeof FRAME_MAGIC);
    out[4] = zstd ? FRAME_VERSION_3 : FRAME_VERSION_2;
    out[5] = static_cast<uint8_t>(zstd ? FrameKind::zstd : FrameKind::bytes);
    out[6] = static_cast<uint8_t>(SourceFormat::file);
    out[7] = FRAME_FLAG_STREAMED;
}

// The chunk checksum of a batch: its head (archive size, content size), archive, content.
uint64_t chunk_checksum(const BytePiece* archive, size_t archive_count, const BytePiece* plain, size_t plain_count) {
    uint64_t a = 0;
    uint64_t c = 0;
    for (size_t i = 0; i < archive_count; ++i) a += archive[i].size;
    for (size_t i = 0; i < plain_count; ++i) c += plain[i].size;
    uint8_t head[CHUNK_HEAD_SIZE];
    store_le32(head, static_cast<uint32_t>(a));
    store_le32(head + 4, static_cast<uint32_t>(c));
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    XXH3_64bits_update(&state, head, sizeof head);
    for (size_t i = 0; i < archive_count; ++i)
        if (archive[i].size > 0) XXH3_64bits_update(&state, archive[i].data, archive[i].size);
    for (size_t i = 0; i < plain_count; ++i)
        if (plain[i].size > 0) XXH3_64bits_update(&state, plain[i].data, plain[i].size);
    return XXH3_64bits_digest(&state);
}

struct HeldChunk {
    uint32_t archive_size;
    uint32_t content_size;
    uint64_t checksum;
};

}  // namespace

// ---- writer ----------------------------------------------------------------------------------

struct FrameWriter {
    FrameSink sink;
    bool raw = false;
    std::string name;
    ByteStream* stream = nullptr;
    bool streaming = false;
    size_t hold_limit = FRAME_HOLD_LIMIT;
    bool output_thread = false;
    uint64_t handed = 0;                   // content of the batches handed on (output side)
    std::vector<uint8_t> held;             // the archive while the layout is open
    std::vector<HeldChunk> held_chunks;
    XXH3_state_t content;                  // the held input's checksum (the seekable layout's)
    XXH3_state_t frame;                    // the streamed layout's frame checksum
    uint64_t input = 0;                    // content taken in (caller's side)
    uint64_t output = 0;
    // Coding with zstd: the chunks' coder, and the held content itself (caller's side), from
    // which the whole layout keeps the smallest of zstd, the byte archive and the content.
    bool zstd = false;
    ZstdChunkCoder coder;
    std::vector<uint8_t> held_plain;
};

namespace {

Status write_out(FrameWriter& w, const BytePiece* pieces, size_t count) {
    for (size_t i = 0; i < count; ++i) w.output += pieces[i].size;
    return w.sink.write(w.sink.context, pieces, count);
}

// One chunk of the streamed layout: its head, the archive pieces, its checksum.
Status write_chunk(FrameWriter& w, uint32_t archive_size, uint32_t content_size, const BytePiece* archive,
                   size_t count, uint64_t checksum) {
    uint8_t head[CHUNK_HEAD_SIZE];
    uint8_t sum[CHUNK_SUM_SIZE];
    store_le32(head, archive_size);
    store_le32(head + 4, content_size);
    store_le64(sum, checksum);
    XXH3_64bits_update(&w.frame, sum, sizeof sum);
    constexpr size_t MOST = 2 * STREAM_BATCH + 2;
    BytePiece pieces[MOST];
    size_t n = 0;
    pieces[n++] = BytePiece{head, sizeof head};
    for (size_t i = 0; i < count && n < MOST - 1; ++i) pieces[n++] = archive[i];
    pieces[n++] = BytePiece{sum, sizeof sum};
    return write_out(w, pieces, n);
}

// From here on the frame streams: the header, then the chunks held so far.
Status start_streaming(FrameWriter& w) {
    w.streaming = true;
    uint8_t header[STREAM_HEADER_SIZE];
    stream_header(header, w.zstd);
    XXH3_64bits_reset(&w.frame);
    XXH3_64bits_update(&w.frame, header, sizeof header);
    const BytePiece head{header, sizeof header};
    Status s = write_out(w, &head, 1);
    size_t at = 0;
    for (const HeldChunk& chunk : w.held_chunks) {
        if (!s.ok) break;
        const BytePiece archive{w.held.data() + at, chunk.archive_size};
        s = write_chunk(w, chunk.archive_size, chunk.content_size, &archive, 1, chunk.checksum);
        at += chunk.archive_size;
    }
    std::vector<uint8_t>().swap(w.held);
    std::vector<HeldChunk>().swap(w.held_chunks);
    return s;
}

Status writer_batch(void* context, const ByteBatch& batch) {
    FrameWriter& w = *static_cast<FrameWriter*>(context);
    if (batch.count == 0) return status_ok();
    if (w.raw) return write_out(w, batch.pieces, batch.count);
    const auto archive_size = static_cast<uint32_t>(batch.output_size);
    const auto content_size = static_cast<uint32_t>(batch.input_size);
    // The content goes past the hold: from here on the frame streams.
    if (!w.streaming && w.handed + content_size > w.hold_limit) {  // (with an output thread)
        const Status s = start_streaming(w);
        if (!s.ok) return s;
    }
    w.handed += content_size;
    if (w.streaming) return write_chunk(w, archive_size, content_size, batch.pieces, batch.count, batch.digest);
    for (size_t i = 0; i < batch.count; ++i)
        w.held.insert(w.held.end(), batch.pieces[i].data, batch.pieces[i].data + batch.pieces[i].size);
    w.held_chunks.push_back(HeldChunk{archive_size, content_size, batch.digest});
    return status_ok();
}

}  // namespace

Status frame_writer_open(FrameWriter*& writer, const FrameSink& sink, unsigned threads, bool raw,
                         const std::string& name, size_t hold_limit, bool output_thread, int effort) {
    writer = nullptr;
    auto* w = new (std::nothrow) FrameWriter;
    if (w == nullptr) return allocation_failure();
    w->sink = sink;
    w->raw = raw;
    w->name = name;
    w->hold_limit = hold_limit;
    w->output_thread = output_thread;
    XXH3_64bits_reset(&w->content);
    ByteStreamHooks hooks;
    hooks.context = w;
    hooks.batch = writer_batch;
    hooks.digest = raw ? nullptr : chunk_checksum;
    if (!raw && zstd_frame_effort(effort)) {
        w->zstd = true;
        w->coder.settings = zstd_frame_settings(effort);
        w->coder.name = name;
        w->hold_limit = static_cast<size_t>(std::min<uint64_t>(hold_limit, FRAME_ZSTD_WHOLE_LIMIT));
        hooks.coder = zstd_batch_coder(w->coder, true);
    }
    const Status s = byte_stream_open(w->stream, ByteStreamMode::compress, threads, hooks, name, output_thread);
    if (!s.ok) {
        delete w;
        return s;
    }
    if (w->zstd) w->coder.contexts.resize(byte_stream_coders(*w->stream));
    writer = w;
    return s;
}

Status frame_writer_room(FrameWriter& w, uint8_t*& at, size_t& room) { return byte_stream_room(*w.stream, at, room); }

Status frame_writer_commit(FrameWriter& w, size_t size) {
    uint8_t* at = nullptr;
    size_t room = 0;
    Status s = byte_stream_room(*w.stream, at, room);  // where the bytes were put
    if (!s.ok) return s;
    // The seekable layout's content checksum, for as long as the content may fit it (the
    // batches are handed on, and the layout chosen, on the stream's output thread).
    if (!w.raw && w.input + size <= w.hold_limit) {
        XXH3_64bits_update(&w.content, at, size);
        if (w.zstd) w.held_plain.insert(w.held_plain.end(), at, at + size);
    } else if (w.zstd && !w.held_plain.empty()) {
        std::vector<uint8_t>().swap(w.held_plain);
    }
    // Without an output thread the batches are handed on here, so the layout is chosen here too,
    // as soon as the content goes past the hold.
    if (!w.raw && !w.output_thread && !w.streaming && w.input + size > w.hold_limit) {
        s = start_streaming(w);
        if (!s.ok) return s;
    }
    w.input += size;
    return byte_stream_commit(*w.stream, size);
}

Status frame_writer_finish(FrameWriter& w) {
    Status s = byte_stream_finish(*w.stream);
    if (!s.ok || w.raw) return s;
    if (w.streaming) {
        uint8_t end[CHUNK_HEAD_SIZE + TRAILER_SIZE] = {};
        store_le64(end + CHUNK_HEAD_SIZE, w.input);
        XXH3_64bits_update(&w.frame, end, CHUNK_HEAD_SIZE + 8);
        store_le64(end + CHUNK_HEAD_SIZE + 8, XXH3_64bits_digest(&w.frame));
        const BytePiece piece{end, sizeof end};
        return write_out(w, &piece, 1);
    }
    // Everything fitted: the seekable layout, as every tpz reads it.
    FrameInfo info;
    info.kind = FrameKind::bytes;
    info.source = SourceFormat::file;
    info.original_size = w.input;
    info.content_checksum = XXH3_64bits_digest(&w.content);
    const std::vector<uint8_t>* archive = &w.held;
    std::vector<uint8_t> packed;
    if (w.zstd) {
        // The small header around the smallest coding: the zstd chunks, the content as it is
        // where they do not make it smaller, or the byte archive where that wins (content with
        // few repeats, whose order-0 statistics the byte archive codes more closely than zstd's
        // literals). The byte archive of at most 4 MB costs a few milliseconds.
        info.version = FRAME_VERSION_3;
        info.kind = FrameKind::zstd;
        if (w.held.size() >= w.held_plain.size()) {
            info.kind = FrameKind::bytes;
            info.stored = true;
            archive = &w.held_plain;
        }
        if (!w.held_plain.empty()) {
            s = compress_bytes(w.held_plain.data(), w.held_plain.size(), packed, Options{});
            if (!s.ok) return s;
            if (packed.size() < archive->size()) {
                info.kind = FrameKind::bytes;
                info.stored = false;
                archive = &packed;
            }
        }
    }
    std::vector<uint8_t> head;
    s = make_frame_header(info, archive->data(), archive->size(), head);
    if (!s.ok) return s;
    const BytePiece pieces[2] = {{head.data(), head.size()}, {archive->data(), archive->size()}};
    return write_out(w, pieces, 2);
}

uint64_t frame_writer_output_size(const FrameWriter& w) { return w.output; }

void frame_writer_close(FrameWriter* w) {
    if (w == nullptr) return;
    byte_stream_close(w->stream);
    delete w;
}

// ---- peek ------------------------------------------------------------------------------------

Status frame_peek(const uint8_t* data, size_t size, FramePeek& peek, size_t& need, const std::string& name) {
    peek = FramePeek{};
    need = 0;
    if (size < sizeof FRAME_MAGIC) {
        if (std::memcmp(data, FRAME_MAGIC, size) != 0) return status_error(ErrorCode::frame_magic, name);
        need = sizeof FRAME_MAGIC;
        return status_ok();
    }
    if (!has_frame_magic(data, size)) return status_error(ErrorCode::frame_magic, name);
    if (size < 5) {
        need = 5;
        return status_ok();
    }
    peek.version = data[4];
    if (peek.version == FRAME_VERSION_3) {
        SmallHeader h;
        const Status s = parse_small_header(data, size, h, need, name);
        if (!s.ok || need > 0) return s;
        peek.kind = h.kind;
        peek.streamed = (h.flags & FRAME_FLAG_STREAMED) != 0;
        peek.header_size = h.size;
        if (!peek.streamed) {
            if (h.archive_size > UINT64_MAX - h.size - h.records_size) return status_error(ErrorCode::frame_damaged, name);
            // An image frame is read whole: a claim no archive can make is refused before any of it.
            if (h.kind == FrameKind::image &&
                (h.archive_size < IMAGE_ARCHIVE_FRAME_BYTES || h.archive_size > MAX_IMAGE_ARCHIVE_BYTES))
                return status_error(ErrorCode::frame_damaged, name);
            peek.frame_size = h.size + h.records_size + h.archive_size;
        }
        return status_ok();
    }
    if (peek.version != FRAME_VERSION && peek.version != FRAME_VERSION_2)
        return status_error(ErrorCode::frame_version, name);
    if (size < STREAM_HEADER_SIZE) {
        need = STREAM_HEADER_SIZE;
        return status_ok();
    }
    if (data[5] != static_cast<uint8_t>(FrameKind::image) && data[5] != static_cast<uint8_t>(FrameKind::bytes) &&
        data[5] != static_cast<uint8_t>(FrameKind::picture_bands))
        return status_error(ErrorCode::frame_damaged, name);
    peek.kind = static_cast<FrameKind>(data[5]);
    if (peek.version == FRAME_VERSION_2 && (data[7] & FRAME_FLAG_STREAMED) != 0) {
        if (data[7] != FRAME_FLAG_STREAMED || peek.kind != FrameKind::bytes ||
            data[6] != static_cast<uint8_t>(SourceFormat::file))
            return status_error(ErrorCode::frame_damaged, name);
        peek.streamed = true;
        peek.header_size = STREAM_HEADER_SIZE;
        return status_ok();
    }
    peek.header_size = FRAME_HEADER_SIZE;
    if (size < FRAME_HEADER_SIZE) {
        need = FRAME_HEADER_SIZE;
        return status_ok();
    }
    const uint64_t archive = load_le64(data + 16);
    const uint64_t records = load_le32(data + 24);
    if (archive > UINT64_MAX - FRAME_HEADER_SIZE - records) return status_error(ErrorCode::frame_damaged, name);
    // An image frame is read whole: a claim no archive can make is refused before any of it.
    if (peek.kind == FrameKind::image && (archive < IMAGE_ARCHIVE_FRAME_BYTES || archive > MAX_IMAGE_ARCHIVE_BYTES))
        return status_error(ErrorCode::frame_damaged, name);
    peek.frame_size = FRAME_HEADER_SIZE + records + archive;
    return status_ok();
}

// ---- reader ----------------------------------------------------------------------------------

namespace {

enum class Phase { header, seekable_archive, chunk_head, chunk_data, chunk_sum, trailer, raw, done };

// What the seekable (whole) layout's archive is.
enum class Whole { byte_archive, stored, zstd };

struct Expected {
    uint32_t content_size;
    uint64_t checksum;
};

}  // namespace

struct FrameReader {
    FrameSink sink;
    bool decode = true;
    bool raw = false;
    std::string name;
    unsigned threads = 1;
    bool output_thread = false;
    ByteStream* stream = nullptr;
    Phase phase = Phase::header;
    FrameInfo info;
    uint8_t field[64] = {};  // a header, chunk head, checksum or trailer being read
    static_assert(FRAME_HEADER_SIZE <= 64 && FRAME_V3_HEADER_MAX <= 64);
    size_t header_size = 0;
    Whole whole = Whole::byte_archive;
    std::vector<uint8_t> zstd_archive;  // the whole layout's zstd chunks, restored at its end
    bool zstd_chunks = false;           // the streamed layout's chunks are zstd blocks
    ZstdChunkCoder coder;
    size_t field_have = 0;
    // The seekable layout.
    uint64_t archive_left = 0;
    uint64_t frame_checksum = 0;
    XXH3_state_t frame;    // both layouts' frame checksum, as the bytes pass
    XXH3_state_t content;  // the seekable layout's content checksum, over the restored bytes
    // The streamed layout.
    uint32_t chunk_archive = 0;
    uint32_t chunk_content = 0;
    uint8_t* chunk_at = nullptr;
    size_t chunk_have = 0;
    std::mutex expected_lock;        // the queue is filled here and emptied on the output thread
    std::vector<Expected> expected;  // chunks handed to the stream, not yet restored (a queue)
    size_t expected_first = 0;
    uint64_t input = 0;
    uint64_t output = 0;
    Status failure;
};

namespace {

Status reader_failed(FrameReader& r, Status s) {
    if (r.failure.ok) r.failure = std::move(s);
    return r.failure;
}

Status damaged(FrameReader& r) { return reader_failed(r, status_error(ErrorCode::frame_damaged, r.name)); }

Status pass_on(FrameReader& r, const ByteBatch& batch) {
    r.output += batch.output_size;
    if (batch.count == 0) return status_ok();
    return r.sink.write(r.sink.context, batch.pieces, batch.count);
}

// Restored bytes of the seekable layout or a bare archive, in order.
Status plain_batch(void* context, const ByteBatch& batch) {
    FrameReader& r = *static_cast<FrameReader*>(context);
    if (!batch.complete && !r.raw) return status_error(ErrorCode::frame_damaged, r.name);
    for (size_t i = 0; i < batch.count; ++i)
        if (batch.pieces[i].size > 0) XXH3_64bits_update(&r.content, batch.pieces[i].data, batch.pieces[i].size);
    return pass_on(r, batch);
}

// A restored chunk of the streamed layout: written only when it matches its checksum and size.
Status chunk_batch(void* context, const ByteBatch& batch) {
    FrameReader& r = *static_cast<FrameReader*>(context);
    Expected e{};
    {
        std::lock_guard<std::mutex> lock(r.expected_lock);
        if (r.expected_first >= r.expected.size()) return status_error(ErrorCode::frame_damaged, r.name);
        e = r.expected[r.expected_first++];
        if (r.expected_first == r.expected.size()) {
            r.expected.clear();
            r.expected_first = 0;
        }
    }
    if (!batch.complete || batch.digest != e.checksum || batch.output_size != e.content_size)
        return status_error(ErrorCode::frame_damaged, r.name);
    return pass_on(r, batch);
}

Status open_stream(FrameReader& r, ByteStreamMode mode) {
    ByteStreamHooks hooks;
    hooks.context = &r;
    hooks.batch = mode == ByteStreamMode::restore_batches ? chunk_batch : plain_batch;
    hooks.digest = mode == ByteStreamMode::restore_batches ? chunk_checksum : nullptr;
    if (r.zstd_chunks) {
        r.coder.name = r.name;
        hooks.coder = zstd_batch_coder(r.coder, false);
    }
    const Status s = byte_stream_open(r.stream, mode, r.threads, hooks, r.name, r.output_thread);
    if (s.ok && r.zstd_chunks) r.coder.contexts.resize(byte_stream_coders(*r.stream));
    return s.ok ? s : reader_failed(r, s);
}

// A restoring stream's damage is the frame's.
Status stream_status(FrameReader& r, Status s) {
    if (s.ok) return s;
    if (s.code == ErrorCode::archive_damaged && !r.raw) s = status_error(ErrorCode::frame_damaged, r.name);
    return reader_failed(r, std::move(s));
}

// Copies up to `want` - field_have bytes into the field; true once it holds `want`.
bool take_field(FrameReader& r, const uint8_t*& data, size_t& size, size_t want) {
    const size_t n = std::min(size, want - r.field_have);
    std::memcpy(r.field + r.field_have, data, n);
    r.field_have += n;
    data += n;
    size -= n;
    if (r.field_have < want) return false;
    r.field_have = 0;
    return true;
}

Status end_seekable(FrameReader& r);

// Version 3, the whole layout: a byte archive, the content as it is, or zstd chunks, with the
// one checksum checked against the restored content.
Status read_small_header(FrameReader& r) {
    SmallHeader h;
    size_t need = 0;
    const Status s = parse_small_header(r.field, r.header_size, h, need, r.name);
    if (!s.ok || need > 0) return reader_failed(r, s.ok ? status_error(ErrorCode::frame_damaged, r.name) : s);
    r.info.kind = h.kind;
    r.info.source = h.source;
    r.info.stored = (h.flags & FRAME_FLAG_STORED) != 0;
    r.info.original_size = h.original_size;
    // The content checksum is taken apart from the one checksum once the archive has passed.
    r.frame_checksum = h.checksum;
    XXH3_64bits_update(&r.frame, r.field, h.size - 8);
    r.archive_left = h.archive_size;
    r.whole = r.info.stored ? Whole::stored : h.kind == FrameKind::zstd ? Whole::zstd : Whole::byte_archive;
    if (r.whole == Whole::zstd) {
        // At most two chunks' blocks: kept whole, restored at the end.
        if (h.archive_size > 2 * zstd_chunk_bound()) return damaged(r);
        if (r.decode) r.zstd_archive.reserve(static_cast<size_t>(h.archive_size));
    }
    r.phase = Phase::seekable_archive;
    if (r.whole == Whole::byte_archive && r.decode) {
        const Status o = open_stream(r, ByteStreamMode::restore);
        if (!o.ok) return o;
    }
    return r.archive_left > 0 ? status_ok() : end_seekable(r);
}

Status read_header(FrameReader& r, const uint8_t*& data, size_t& size) {
    // The first 8 bytes tell the layout; the seekable one has 36 more, the small header as its
    // varints say.
    FramePeek peek;
    for (;;) {
        size_t want = STREAM_HEADER_SIZE;
        if (r.field_have >= STREAM_HEADER_SIZE) {
            size_t need = 0;
            Status s = frame_peek(r.field, r.field_have, peek, need, r.name);
            if (!s.ok) return reader_failed(r, s);
            if (!is_byte_kind(peek.kind))
                return reader_failed(r, status_error(ErrorCode::invalid_argument, "not a byte frame"));
            if (need == 0) break;
            want = std::min(need, sizeof r.field);
        }
        const size_t n = std::min(size, want - r.field_have);
        std::memcpy(r.field + r.field_have, data, n);
        r.field_have += n;
        data += n;
        size -= n;
        if (r.field_have < want) return status_ok();
    }
    r.info.version = peek.version;
    r.info.kind = peek.kind;
    r.info.source = SourceFormat::file;
    r.header_size = peek.header_size;
    XXH3_64bits_reset(&r.frame);
    XXH3_64bits_reset(&r.content);
    r.field_have = 0;
    if (peek.streamed) {
        XXH3_64bits_update(&r.frame, r.field, STREAM_HEADER_SIZE);
        r.phase = Phase::chunk_head;
        r.zstd_chunks = peek.kind == FrameKind::zstd;
        return r.decode ? open_stream(r, ByteStreamMode::restore_batches) : status_ok();
    }
    if (peek.version == FRAME_VERSION_3) return read_small_header(r);
    // The seekable layout: a byte frame keeps no records. Its source is any file, or in version 2
    // also a pixmap or PNG kept as it was.
    const uint8_t source = r.field[6];
    const bool source_fits = source == static_cast<uint8_t>(SourceFormat::file) ||
                             (peek.version == FRAME_VERSION_2 && (source == static_cast<uint8_t>(SourceFormat::pixmap) ||
                                                                  source == static_cast<uint8_t>(SourceFormat::png)));
    if (!source_fits || r.field[7] != 0 || load_le32(r.field + 24) != 0) return damaged(r);
    r.info.source = static_cast<SourceFormat>(source);
    r.info.original_size = load_le64(r.field + 8);
    r.archive_left = load_le64(r.field + 16);
    r.info.content_checksum = load_le64(r.field + 28);
    r.frame_checksum = load_le64(r.field + 36);
    XXH3_64bits_update(&r.frame, r.field, V1_CHECKED_HEAD);
    r.phase = Phase::seekable_archive;
    const Status s = r.decode ? open_stream(r, ByteStreamMode::restore) : status_ok();
    if (!s.ok || r.archive_left > 0) return s;
    return end_seekable(r);  // an empty archive: the frame is complete
}

// The end of the seekable layout's archive: everything is checked.
Status end_seekable(FrameReader& r) {
    if (r.info.version == FRAME_VERSION_3) {
        r.info.content_checksum = r.frame_checksum ^ XXH3_64bits_digest(&r.frame);
        if (r.decode && r.whole == Whole::byte_archive) {
            const Status s = stream_status(r, byte_stream_finish(*r.stream));
            if (!s.ok) return s;
        }
        if (r.decode && r.whole == Whole::zstd) {
            std::vector<uint8_t> content;
            content.resize(static_cast<size_t>(r.info.original_size));
            ZstdContext context;
            Status s = zstd_restore_chunks(context, r.zstd_archive.data(), r.zstd_archive.size(), content.data(),
                                           content.size(), r.name);
            if (!s.ok) return reader_failed(r, s.code == ErrorCode::out_of_memory || s.code == ErrorCode::coder_unavailable
                                                   ? s
                                                   : status_error(ErrorCode::frame_damaged, r.name));
            XXH3_64bits_update(&r.content, content.data(), content.size());
            if (XXH3_64bits_digest(&r.content) != r.info.content_checksum)
                return reader_failed(r, status_error(ErrorCode::checksum_mismatch, r.name));
            const BytePiece piece{content.data(), content.size()};
            r.output += content.size();
            s = content.empty() ? status_ok() : r.sink.write(r.sink.context, &piece, 1);
            if (!s.ok) return reader_failed(r, s);
        }
        if (!r.failure.ok) return r.failure;
        if (r.decode && (r.output != r.info.original_size || XXH3_64bits_digest(&r.content) != r.info.content_checksum))
            return reader_failed(r, status_error(ErrorCode::checksum_mismatch, r.name));
        r.info.archive_size = static_cast<size_t>(r.input - r.header_size);
        r.phase = Phase::done;
        return status_ok();
    }
    if (r.decode) {
        const Status s = stream_status(r, byte_stream_finish(*r.stream));
        if (!s.ok && XXH3_64bits_digest(&r.frame) == r.frame_checksum) return s;
    }
    if (XXH3_64bits_digest(&r.frame) != r.frame_checksum) return damaged(r);
    if (!r.failure.ok) return r.failure;
    if (r.decode && (r.output != r.info.original_size || XXH3_64bits_digest(&r.content) != r.info.content_checksum))
        return reader_failed(r, status_error(ErrorCode::checksum_mismatch, r.name));
    r.info.archive_size = static_cast<size_t>(r.input - FRAME_HEADER_SIZE);
    r.phase = Phase::done;
    return status_ok();
}

Status end_streamed(FrameReader& r) {
    r.info.original_size = load_le64(r.field);
    XXH3_64bits_update(&r.frame, r.field, 8);
    if (XXH3_64bits_digest(&r.frame) != load_le64(r.field + 8)) return damaged(r);
    if (r.decode) {
        const Status s = stream_status(r, byte_stream_finish(*r.stream));
        if (!s.ok) return s;
        if (r.output != r.info.original_size) return reader_failed(r, status_error(ErrorCode::checksum_mismatch, r.name));
    }
    r.phase = Phase::done;
    return status_ok();
}

}  // namespace

Status frame_reader_open(FrameReader*& reader, const FrameSink& sink, unsigned threads, bool decode, bool raw,
                         const std::string& name, bool output_thread) {
    reader = nullptr;
    auto* r = new (std::nothrow) FrameReader;
    if (r == nullptr) return allocation_failure();
    r->sink = sink;
    r->decode = decode || raw;
    r->raw = raw;
    r->name = name;
    r->threads = threads;
    r->output_thread = output_thread;
    XXH3_64bits_reset(&r->content);
    if (raw) {
        r->phase = Phase::raw;
        const Status s = open_stream(*r, ByteStreamMode::restore);
        if (!s.ok) {
            delete r;
            return s;
        }
    }
    reader = r;
    return status_ok();
}

Status frame_reader_write(FrameReader& r, const uint8_t* data, size_t size, size_t& used) {
    const size_t start = size;
    while (size > 0 && r.failure.ok && r.phase != Phase::done) {
        switch (r.phase) {
            case Phase::header: {
                (void)read_header(r, data, size);
                break;
            }
            case Phase::seekable_archive: {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(size, r.archive_left));
                XXH3_64bits_update(&r.frame, data, n);
                if (!r.decode) {
                } else if (r.whole == Whole::zstd) {
                    r.zstd_archive.insert(r.zstd_archive.end(), data, data + n);
                } else if (r.whole == Whole::stored) {
                    // The content itself: on to the sink as it comes, checked at the end.
                    XXH3_64bits_update(&r.content, data, n);
                    r.output += n;
                    const BytePiece piece{data, n};
                    if (n > 0) {
                        const Status s = r.sink.write(r.sink.context, &piece, 1);
                        if (!s.ok) (void)reader_failed(r, s);
                    }
                } else {
                    (void)stream_status(r, byte_stream_write(*r.stream, data, n));
                }
                data += n;
                size -= n;
                r.archive_left -= n;
                if (r.archive_left == 0) (void)end_seekable(r);
                break;
            }
            case Phase::chunk_head: {
                if (!take_field(r, data, size, CHUNK_HEAD_SIZE)) break;
                r.chunk_archive = load_le32(r.field);
                r.chunk_content = load_le32(r.field + 4);
                if (r.chunk_archive == 0) {
                    if (r.chunk_content != 0) {
                        (void)damaged(r);
                        break;
                    }
                    XXH3_64bits_update(&r.frame, r.field, CHUNK_HEAD_SIZE);
                    r.phase = Phase::trailer;
                    break;
                }
                const bool too_large =
                    r.zstd_chunks ? r.chunk_archive > zstd_chunk_bound() || r.chunk_content > ZSTD_CHUNK || r.chunk_content == 0
                                  : r.chunk_archive > STREAM_BATCH_ARCHIVE_LIMIT || r.chunk_content > CHUNK_CONTENT_LIMIT;
                if (too_large) {
                    (void)damaged(r);
                    break;
                }
                if (r.decode) {
                    const Status s =
                        stream_status(r, byte_stream_batch(*r.stream, r.chunk_archive, r.chunk_at, r.chunk_content));
                    if (!s.ok) break;
                }
                r.chunk_have = 0;
                r.phase = Phase::chunk_data;
                break;
            }
            case Phase::chunk_data: {
                const size_t n = std::min<size_t>(size, r.chunk_archive - r.chunk_have);
                if (r.decode) std::memcpy(r.chunk_at + r.chunk_have, data, n);
                r.chunk_have += n;
                data += n;
                size -= n;
                if (r.chunk_have == r.chunk_archive) r.phase = Phase::chunk_sum;
                break;
            }
            case Phase::chunk_sum: {
                if (!take_field(r, data, size, CHUNK_SUM_SIZE)) break;
                XXH3_64bits_update(&r.frame, r.field, CHUNK_SUM_SIZE);
                r.phase = Phase::chunk_head;
                if (r.decode) {
                    {
                        std::lock_guard<std::mutex> lock(r.expected_lock);
                        r.expected.push_back(Expected{r.chunk_content, load_le64(r.field)});
                    }
                    (void)stream_status(r, byte_stream_commit(*r.stream, r.chunk_archive));
                }
                break;
            }
            case Phase::trailer: {
                if (take_field(r, data, size, TRAILER_SIZE)) (void)end_streamed(r);
                break;
            }
            case Phase::raw: {
                (void)stream_status(r, byte_stream_write(*r.stream, data, size));
                data += size;
                size = 0;
                break;
            }
            case Phase::done: break;
        }
    }
    used = start - size;
    r.input += used;
    return r.failure;
}

bool frame_reader_done(const FrameReader& r) { return r.phase == Phase::done; }

Status frame_reader_finish(FrameReader& r) {
    if (!r.failure.ok) return r.failure;
    if (r.phase == Phase::raw) {
        Status s = byte_stream_finish(*r.stream);
        if (!s.ok) return reader_failed(r, s);
        r.info.original_size = r.output;
        r.phase = Phase::done;
        return s;
    }
    if (r.phase == Phase::done) return status_ok();
    // Cut short: the complete chunks before the cut are still written, as far as they are right.
    if (r.stream != nullptr) (void)byte_stream_finish(*r.stream, false);
    if (r.phase == Phase::header) {
        FramePeek peek;
        size_t need = 0;
        const Status s = frame_peek(r.field, r.field_have, peek, need, r.name);
        if (!s.ok || r.field_have == 0) return reader_failed(r, s.ok ? status_error(ErrorCode::frame_magic, r.name) : s);
    }
    return reader_failed(r, status_error(ErrorCode::frame_truncated, r.name));
}

const FrameInfo& frame_reader_info(const FrameReader& r) { return r.info; }

uint64_t frame_reader_input_size(const FrameReader& r) { return r.input; }

uint64_t frame_reader_output_size(const FrameReader& r) { return r.output; }

void frame_reader_close(FrameReader* r) {
    if (r == nullptr) return;
    byte_stream_close(r->stream);
    delete r;
}

}  // namespace tilepress::detail
