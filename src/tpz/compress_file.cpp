// Compressing one file: a PNG or pixmap as a picture (or kept as it is when that is smaller), any
// other file as bytes streamed through a bounded ring of batches; into a temporary file renamed
// into place, or to standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <cmath>

#include "coders/zstd_coder.hpp"
#include "common/status.hpp"
#include "common/workers.hpp"
#include "frame/frame_stream.hpp"
#include "tilepress/frame.h"
#include "tpz/files.hpp"
#include "tpz/job.hpp"
#include "tpz/options.hpp"
#include "tpz/pixmap.hpp"
#include "tpz/png_io.hpp"
#include "tpz/tpz_status.hpp"

namespace tilepress::detail {

namespace {

// An 8-bit P6 pixmap file larger than this is coded as its rows are read, in bounded memory, and
// so always as a picture: comparing with the file kept as it is would need it whole in memory.
constexpr uint64_t STREAM_PIXMAP_OVER = uint64_t{4} << 20;
constexpr size_t SNIFF_BYTES = 8;  // enough for the PNG signature and "P6"

struct Coded {
    std::vector<uint8_t> head;     // the frame header and records (empty with --raw)
    std::vector<uint8_t> archive;
    std::string kept;              // for -v: what the frame holds, when it is not the plain case
    uint64_t pixels = 0;           // width x height of a picture; 0 in byte mode
};

// The picture of a PNG or pixmap input: its samples, where they are, and its records.
struct InputPicture {
    SampleView view;
    std::vector<uint8_t> wide;  // a 16-bit pixmap's samples in the host's byte order
    PngPicture png;
    std::vector<FrameRecord> records;
    SourceFormat source = SourceFormat::file;
    PngRebuildPlan plan;
    PngRebuildSearch search;
};

// Finds the picture in a PNG or pixmap input. False (with s.ok) when the input is neither, or a
// PNG that is kept as it is; a damaged PNG is a failure.
bool find_picture(const TpzOptions& o, const std::string& name, const std::vector<uint8_t>& input, InputPicture& picture,
                  Status& s) {
    PixmapLayout layout;
    if (has_png_signature(input.data(), input.size())) {
        picture.source = SourceFormat::png;
        s = read_png(input.data(), input.size(), !o.strip, picture.png, name);
        if (s.code == tpz_code(TpzError::png_not_coded)) s = status_ok();
        if (!s.ok || picture.png.samples.empty()) return false;
        // The same file back: its image data rebuilt exactly, else the file kept as it is (but
        // for --strip, which drops chunks anyway, and --image, which asks for the picture). The
        // deflate settings are looked for only once the picture is known to be worth coding:
        // until then the rebuild records hold the default settings, which take the same room.
        if (!o.strip) {
            s = plan_png_rebuild(input.data(), input.size(), picture.png, picture.plan, name);
            if (!s.ok) return false;
            if (!picture.plan.ready && o.raw_kind != RawKind::image) return false;
        }
        picture.view = sample_view(picture.png);
        picture.records = std::move(picture.png.chunks);
        if (!picture.png.trailing.empty())
            picture.records.push_back(FrameRecord{RecordKind::trailing_bytes, std::move(picture.png.trailing)});
        if (picture.plan.ready) put_rebuild_records(picture.plan.rebuild, picture.records);
        return true;
    }
    if (!find_pixmap(input.data(), input.size(), layout)) return false;
    picture.source = SourceFormat::pixmap;
    char canonical[32];
    const size_t canonical_size = canonical_pixmap_header(layout.width, layout.height, canonical);
    const bool rgb8 = layout.format == '6' && layout.maxval == 255;
    const bool exact_header =
        rgb8 && layout.header_size == canonical_size && std::memcmp(input.data(), canonical, canonical_size) == 0;
    // The header says what the samples are, so only an 8-bit P6 loses it to --strip.
    if (!exact_header && (!o.strip || !rgb8))
        picture.records.push_back(FrameRecord{
            RecordKind::pixmap_header,
            std::vector<uint8_t>(input.begin(), input.begin() + static_cast<ptrdiff_t>(layout.header_size))});
    if (layout.trailing_size > 0)
        picture.records.push_back(FrameRecord{
            RecordKind::trailing_bytes,
            std::vector<uint8_t>(input.end() - static_cast<ptrdiff_t>(layout.trailing_size), input.end())});
    const uint8_t* samples = input.data() + layout.header_size;
    if (layout.depth == 16) {
        // High byte first in the file; the frame's calls take the host's order.
        picture.wide.resize(layout.pixel_bytes);
        for (size_t i = 0; i < layout.pixel_bytes; i += 2) {
            const uint16_t v = static_cast<uint16_t>(samples[i] << 8 | samples[i + 1]);
            std::memcpy(&picture.wide[i], &v, 2);
        }
        samples = picture.wide.data();
    }
    picture.view.samples = samples;
    picture.view.width = layout.width;
    picture.view.height = layout.height;
    picture.view.channels = layout.channels;
    picture.view.depth = layout.depth;
    return true;
}

// True when the PNG a restore writes from `picture` (its samples and records, as picture_file
// does) can be made and reads back as the same picture, chunks and trailing bytes. A PNG that
// libpng reads but that cannot be written back the same (a palette longer than its bit depth
// allows, say) is then kept as it is rather than framed as a picture that would not restore.
// The check writes and reads the picture's first row under its own header and chunks: what can
// fail in the writing is the header, the palette, the transparency and the packing of a row,
// while every other row is of the same kind (the reader has checked each pixel's palette index),
// so the whole picture is not coded twice.
bool png_comes_back(const InputPicture& picture, const std::string& name) {
    std::vector<FrameRecord> chunks;
    static const std::vector<uint8_t> nothing;
    const std::vector<uint8_t>* trailing = &nothing;
    bool header = false;
    for (const FrameRecord& r : picture.records) {
        if (r.kind == RecordKind::trailing_bytes) trailing = &r.data;
        if (r.kind != RecordKind::png_chunk_before && r.kind != RecordKind::png_chunk_after) continue;
        chunks.push_back(r);
        if (png_chunk_type(r) == "IHDR" && r.data.size() == 4 + 13) {
            // One row, not interlaced (as every restored PNG is).
            uint8_t* ihdr = chunks.back().data.data() + 4;
            ihdr[4] = ihdr[5] = ihdr[6] = 0;
            ihdr[7] = 1;
            ihdr[12] = 0;
            header = true;
        }
    }
    if (!header) return false;
    SampleView row = picture.view;
    row.height = std::min<int32_t>(row.height, 1);
    std::vector<uint8_t> rebuilt;
    if (!write_png(row, chunks, *trailing, rebuilt, name, true).ok) return false;
    PngPicture again;
    if (!read_png(rebuilt.data(), rebuilt.size(), true, again, name).ok) return false;
    if (again.width != row.width || again.height != row.height || again.channels != row.channels ||
        again.depth != row.depth || again.trailing != *trailing || again.chunks.size() != chunks.size())
        return false;
    for (size_t i = 0; i < chunks.size(); ++i)
        if (again.chunks[i].kind != chunks[i].kind || again.chunks[i].data != chunks[i].data) return false;
    const size_t bytes = static_cast<size_t>(row.width) * row.height * row.channels * (row.depth / 8);
    return again.samples.size() == bytes && (bytes == 0 || std::memcmp(again.samples.data(), row.samples, bytes) == 0);
}

// The whole input as bytes into `coded`: a byte archive, framed as `source` (the original
// PNG or pixmap kept as it was, or any file).
Status code_whole_bytes(const Job& job, const std::vector<uint8_t>& input, SourceFormat source, Coded& coded) {
    const TpzOptions& o = *job.options;
    FrameInfo info;
    info.kind = FrameKind::bytes;
    info.source = source;
    info.original_size = input.size();
    const bool overlap = job.codec.threads > 1 && !o.raw;
    ChecksumTask sum;
    start_checksum(sum, overlap, [&] { return content_checksum_bytes(input.data(), input.size()); });
    const Status s = o.raw ? compress_bytes(input.data(), input.size(), coded.archive, job.codec)
                           : code_frame_bytes(input.data(), input.size(), info, coded.archive, job.codec);
    info.content_checksum = finish_checksum(sum);
    coded.head.clear();
    if (!s.ok || o.raw) return s;
    return make_frame_header(info, coded.archive.data(), coded.archive.size(), coded.head);
}

// Whether the whole file as bytes could come near the picture's frame of `as_picture` bytes, from
// a sample: 8 pieces of 1/64 of the file each, their order-0 entropy (what the byte archive comes
// to) and zstd at a fast level (scaled by 0.9 for what a whole file's matches add), within 10 %
// of the picture. Only then is the file coded as bytes to compare: for a photograph (zstd of its pixmap 1.2 to 1.6, the
// picture 2 to 6) that trial would cost most of the picture's own time again.
bool bytes_may_win(const std::vector<uint8_t>& input, size_t as_picture) {
    constexpr size_t PIECES = 8;
    const size_t piece = input.size() / (8 * PIECES);
    if (piece < 4096 || !zstd_available()) return true;  // small files: the trial is cheap
    uint32_t histogram[256] = {};
    ZstdContext context;
    ZstdSettings settings;
    settings.level = 1;
    Buffer<uint8_t> block;
    double zstd_bytes = 0;
    for (size_t i = 0; i < PIECES; ++i) {
        const uint8_t* at = input.data() + (2 * i + 1) * input.size() / (2 * PIECES) - piece / 2;
        for (size_t k = 0; k < piece; ++k) ++histogram[at[k]];
        size_t written = 0;
        if (!zstd_compress(context, settings, at, piece, block, written).ok) return true;
        zstd_bytes += static_cast<double>(written);
    }
    const double total = static_cast<double>(piece * PIECES);
    double bits = 0;
    for (uint32_t n : histogram)
        if (n != 0) bits -= n * std::log2(n / total);
    const double scale = static_cast<double>(input.size()) / total;
    const double estimate = std::min(bits / 8, 0.9 * zstd_bytes) * scale;
    return estimate < 1.1 * static_cast<double>(as_picture);
}

// Compresses a picture's samples, or the whole input as bytes, into `coded`. A picture is
// kept only when its frame is smaller than the frame of the original file as bytes.
Status code_input(const Job& job, const std::string& name, const std::vector<uint8_t>& input, Coded& coded,
                  FileResult& result, bool& as_bytes) {
    as_bytes = false;
    const TpzOptions& o = *job.options;
    Status s;
    InputPicture picture;
    const bool found = !o.force_bytes && find_picture(o, name, input, picture, s);
    if (!s.ok) return s;
    if (!found && o.raw_kind == RawKind::image) return status_error(ErrorCode::image_format, name);
    if (!found && (picture.source == SourceFormat::file || o.raw)) {
        as_bytes = true;  // not a picture: the caller codes it as bytes
        return status_ok();
    }
    if (!found) {
        // A PNG kept as it is (its source says so, so -l tells what it is).
        s = code_whole_bytes(job, input, picture.source, coded);
        coded.kept = source_name(picture.source) + " kept as it is";
        if (picture.source == SourceFormat::png && !picture.plan.ready && s.ok)
            coded.kept += " (its image data do not rebuild from its samples)";
        job.console->done.fetch_add(input.size());
        return s;
    }
    // A PNG is framed as a picture only when the file a restore writes reads back the same.
    if (picture.source == SourceFormat::png && !o.raw && !png_comes_back(picture, name)) {
        s = code_whole_bytes(job, input, picture.source, coded);
        coded.kept = source_name(picture.source) + " kept as it is (would not restore exactly as a picture)";
        job.console->done.fetch_add(input.size());
        return s;
    }
    const SampleView& view = picture.view;
    const bool rgb8 = view.channels == 3 && view.depth == 8;
    if (o.raw && !rgb8) {
        notice(result, job, name, "a raw image archive holds 8-bit RGB only: coded as bytes");
        as_bytes = true;
        return status_ok();
    }
    FrameInfo info;
    info.kind = FrameKind::image;
    info.source = picture.source;
    info.original_size = input.size();
    if (job.codec.effort >= 2) info.version = FRAME_VERSION_3;  // the small header
    const bool overlap = job.codec.threads > 1 && !o.raw;
    ChecksumTask sum;
    start_checksum(sum, overlap, [&] { return content_checksum_samples(view, picture.records); });
    // A bare archive is the image archive as always; a frame may hold the picture in bands.
    s = o.raw ? compress_picture_layers(view, coded.archive, info.records, name, job.codec)
              : compress_picture(view, info.kind, coded.archive, info.records, name, job.codec);
    info.content_checksum = finish_checksum(sum);
    if (!s.ok) return s;
    job.console->done.fetch_add(input.size());
    if (o.raw) {
        if (!picture.records.empty()) notice(result, job, name, "metadata not kept in a raw archive");
        return status_ok();
    }
    const size_t picture_records = info.records.size();
    info.records.insert(info.records.end(), picture.records.begin(), picture.records.end());
    s = make_frame_header(info, coded.archive.data(), coded.archive.size(), coded.head);
    if (!s.ok) return s;
    coded.kept = picture_kind_text(view.channels, view.depth);
    coded.pixels = static_cast<uint64_t>(view.width) * static_cast<uint64_t>(view.height);
    // Never bigger: the original file as bytes when the picture's frame is not smaller (unless
    // --image asks for the picture, or --strip for the file without its metadata).
    const bool forced = o.raw_kind == RawKind::image || o.strip;
    Coded original;
    bool original_coded = false;
    if (!forced && bytes_may_win(input, coded.head.size() + coded.archive.size())) {
        s = code_whole_bytes(job, input, picture.source, original);
        if (!s.ok) return s;
        original_coded = true;
        const size_t as_picture = coded.head.size() + coded.archive.size();
        const size_t as_file = original.head.size() + original.archive.size();
        if (as_file <= as_picture) {
            original.kept = source_name(picture.source) + " kept as it is (coded picture " +
                            std::to_string(as_picture) + " bytes)";
            coded = std::move(original);
            return status_ok();
        }
    }
    if (!picture.plan.ready) return status_ok();
    // The picture is coded: the deflate settings that rebuild the PNG, in place of the defaults
    // (the content checksum covers them). None found: the file as it is, or with --image the
    // picture without the rebuild.
    const bool rebuilt = search_png_rebuild(picture.plan, picture.search);
    info.records.resize(picture_records);
    for (const FrameRecord& r : picture.records)
        if (!is_rebuild_record(r.kind)) info.records.push_back(r);
    if (rebuilt) put_rebuild_records(picture.plan.rebuild, info.records);
    if (!rebuilt && !forced) {
        if (!original_coded) {
            s = code_whole_bytes(job, input, picture.source, original);
            if (!s.ok) return s;
        }
        original.kept = source_name(picture.source) + " kept as it is (no zlib setting gives its image data, " +
                        std::to_string(picture.search.trials) + " tried)";
        coded = std::move(original);
        return status_ok();
    }
    info.content_checksum = content_checksum_samples(view, info.records);  // as a restore takes it
    s = make_frame_header(info, coded.archive.data(), coded.archive.size(), coded.head);
    if (rebuilt) coded.kept += ", PNG rebuilt exactly (" + std::to_string(picture.search.trials) + " zlib settings tried)";
    return s;
}

// Pixmap rows for the encoder, straight from the input: first the bytes already read after the
// header, then reads into the encoder's window; each row into the content checksum on the way.
struct PixmapRows {
    Input* in = nullptr;
    const uint8_t* head = nullptr;  // bytes already read after the header
    size_t head_size = 0;
    size_t row_bytes = 0;
    BytesChecksum* sum = nullptr;
    std::atomic<uint64_t>* progress = nullptr;
    Status status;  // the input's failure
};

bool read_pixmap_rows(void* context, uint32_t, uint32_t count, uint8_t* rgb, size_t stride) {
    PixmapRows& rows = *static_cast<PixmapRows*>(context);
    for (uint32_t i = 0; i < count;) {
        // Rows without gaps between them are read as one piece.
        const uint32_t run = stride == rows.row_bytes ? count - i : 1;
        uint8_t* at = rgb + i * stride;
        size_t want = rows.row_bytes * run;
        const size_t from_head = std::min(want, rows.head_size);
        if (from_head > 0) std::memcpy(at, rows.head, from_head);
        rows.head += from_head;
        rows.head_size -= from_head;
        size_t got = 0;
        if (want > from_head) {
            rows.status = read_input_into(*rows.in, at + from_head, want - from_head, got);
            if (!rows.status.ok) return false;
            rows.progress->fetch_add(got);
        }
        if (from_head + got < want) {
            rows.status = status_error(ErrorCode::read_failed, rows.in->path);  // the file shrank
            return false;
        }
        if (rows.sum != nullptr) bytes_checksum_add(*rows.sum, at, want);
        i += run;
    }
    return true;
}

// A row of a pixmap file read where it lies, for the choice of bands (a failed read gives a row
// of zeros: the choice is only an estimate, and the rows themselves are read again).
struct PixmapPeek {
    int fd = -1;
    size_t header_size = 0;
    size_t row_bytes = 0;
};

const uint8_t* peek_pixmap_row(void* context, int32_t y, uint8_t* scratch) {
    const PixmapPeek& p = *static_cast<const PixmapPeek*>(context);
    size_t got = 0;
    const off_t at = static_cast<off_t>(p.header_size + static_cast<size_t>(y) * p.row_bytes);
    while (got < p.row_bytes) {
        const ssize_t n = pread(p.fd, scratch + got, p.row_bytes - got, at + static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < p.row_bytes) std::memset(scratch + got, 0, p.row_bytes - got);
    return scratch;
}

// Compresses a pixmap of a regular file whose header and first bytes are in `input` (its layout
// known) while its rows are read, a row of tiles at a time: memory is the archive and the
// encoder's window whatever the picture's size. The trailing bytes are read after the rows.
Status stream_pixmap(const Job& job, const std::string& name, Input& in, const std::vector<uint8_t>& input,
                     const PixmapLayout& layout, Coded& coded, FileResult& result, uint64_t& input_size) {
    const TpzOptions& o = *job.options;
    FrameInfo info;
    info.kind = FrameKind::image;
    info.source = SourceFormat::pixmap;
    if (job.codec.effort >= 2) info.version = FRAME_VERSION_3;  // the small header
    char canonical[32];
    const size_t canonical_size = canonical_pixmap_header(layout.width, layout.height, canonical);
    const bool exact_header =
        layout.header_size == canonical_size && std::memcmp(input.data(), canonical, canonical_size) == 0;
    if (!exact_header && !o.strip)
        info.records.push_back(FrameRecord{RecordKind::pixmap_header,
                                           std::vector<uint8_t>(input.begin(), input.begin() + static_cast<ptrdiff_t>(layout.header_size))});
    BytesChecksum sum;
    picture_checksum_start(sum, layout.width, layout.height);
    const size_t after_header = input.size() - layout.header_size;
    const size_t in_rows = std::min(after_header, layout.pixel_bytes);
    PixmapRows rows;
    rows.in = &in;
    rows.head = input.data() + layout.header_size;
    rows.head_size = in_rows;
    rows.row_bytes = 3 * static_cast<size_t>(layout.width);
    rows.sum = o.raw ? nullptr : &sum;
    rows.progress = &job.console->done;
    // The bands are chosen from rows read where they lie (a regular file), before the rows stream.
    PixmapPeek peek{in.fd, layout.header_size, rows.row_bytes};
    std::vector<FrameRecord> bands;  // the band table, when the picture is coded in bands
    Status s = o.raw ? compress_image_rows(layout.width, layout.height, RowSource{read_pixmap_rows, &rows}, coded.archive,
                                           name, job.codec)
                     : compress_picture_rows(layout.width, layout.height, RowPeek{peek_pixmap_row, &peek},
                                             RowSource{read_pixmap_rows, &rows}, info.kind, coded.archive, bands,
                                             name, job.codec);
    if (!rows.status.ok) return rows.status;
    if (!s.ok) return s;
    // Whatever follows the rows, to the end of the file (which may have grown since its size was
    // taken: nothing read is left out).
    std::vector<uint8_t> trailing(input.begin() + static_cast<ptrdiff_t>(layout.header_size + in_rows), input.end());
    for (size_t got = 1; got > 0;) {
        uint8_t chunk[1 << 16];
        s = read_input_into(in, chunk, sizeof chunk, got);
        if (!s.ok) return s;
        job.console->done.fetch_add(got);
        trailing.insert(trailing.end(), chunk, chunk + got);
    }
    info.original_size = layout.header_size + uint64_t{layout.pixel_bytes} + trailing.size();
    input_size = info.original_size;
    if (!trailing.empty()) info.records.push_back(FrameRecord{RecordKind::trailing_bytes, std::move(trailing)});
    if (o.raw) {
        if (!info.records.empty()) notice(result, job, name, "metadata not kept in a raw archive");
        return status_ok();
    }
    info.content_checksum = picture_checksum_finish(sum, info.records);  // the metadata records
    info.records.insert(info.records.end(), bands.begin(), bands.end());
    return make_frame_header(info, coded.archive.data(), coded.archive.size(), coded.head);
}

Status write_to_output(void* context, const BytePiece* pieces, size_t count) {
    return write_output_pieces(*static_cast<Output*>(context), pieces, count);
}

// Closes a frame writer on every way out.
struct WriterCloser {
    FrameWriter* writer = nullptr;
    ~WriterCloser() { frame_writer_close(writer); }
};

// Codes `first` and then the rest of `in` (when not null) as bytes, read straight into the
// writer's batches; the frame goes to `out` as it is made, so memory stays the writer's ring of
// batches whatever the size of the input.
Status stream_bytes(const Job& job, const std::string& name, const std::vector<uint8_t>& first, Input* in,
                    const FrameSink& sink, uint64_t& input_size, uint64_t& output_size) {
    WriterCloser closer;
    Status s = frame_writer_open(closer.writer, sink, job.codec.threads, job.options->raw, name, FRAME_HOLD_LIMIT, true,
                                 job.codec.effort);
    FrameWriter* w = closer.writer;
    input_size = 0;
    for (size_t at = 0; s.ok && at < first.size();) {
        uint8_t* room = nullptr;
        size_t room_size = 0;
        s = frame_writer_room(*w, room, room_size);
        if (!s.ok) break;
        const size_t n = std::min(room_size, first.size() - at);
        std::memcpy(room, first.data() + at, n);
        s = frame_writer_commit(*w, n);
        at += n;
        input_size += n;
    }
    while (s.ok && in != nullptr) {
        uint8_t* room = nullptr;
        size_t room_size = 0;
        s = frame_writer_room(*w, room, room_size);
        if (!s.ok) break;
        size_t got = 0;
        s = read_input_into(*in, room, room_size, got);
        if (!s.ok) break;
        job.console->done.fetch_add(got);
        input_size += got;
        s = frame_writer_commit(*w, got);
        if (got < room_size) break;
    }
    if (s.ok) s = frame_writer_finish(*w);
    output_size = s.ok ? frame_writer_output_size(*w) : 0;
    return s;
}

}  // namespace

// The first bytes tell a picture: a pixmap of a regular file is coded while its rows are
// read, any other picture is read whole; anything else is coded as bytes while it is read, and
// the frame written as it is made.
Status compress_input(const Job& job, const std::string& name, Input& in, const FrameSink& sink, FileResult& result,
                      CompressedInput& done) {
    const TpzOptions& o = *job.options;
    done = CompressedInput{};
    std::vector<uint8_t> input;
    Coded coded;
    uint64_t& input_size = done.input_size;
    uint64_t& output_size = done.output_size;
    Status s = read_more(in, input, SNIFF_BYTES, &job.console->done);
    const bool maybe_picture = !o.force_bytes && (has_png_signature(input.data(), input.size()) ||
                                                   (input.size() >= 2 && input[0] == 'P' && input[1] >= '5' &&
                                                    input[1] <= '7'));
    // A P6 header is bounded: one that runs on is refused before the rest is read.
    if (s.ok && maybe_picture && input[0] == 'P') {
        s = read_more(in, input, MAX_PIXMAP_HEADER - input.size(), &job.console->done);
        if (s.ok && pixmap_header_too_long(input.data(), input.size()))
            s = tpz_error(TpzError::pixmap_header_long, name);
    }
    bool as_bytes = !(maybe_picture || o.raw_kind == RawKind::image);
    bool written = false;
    // A pixmap in a regular file whose size holds every row is coded while its rows are read.
    PixmapLayout layout;
    bool streamed = false;
    // (8-bit P6 pixmaps over STREAM_PIXMAP_OVER bytes: smaller ones are read whole, so that the
    // file can be kept as it is when coding it would not make it smaller.)
    if (s.ok && !as_bytes && in.size > STREAM_PIXMAP_OVER && input.size() >= 2 && input[0] == 'P' && input[1] == '6') {
        streamed = find_pixmap_header(input.data(), input.size(), in.size, layout) && layout.maxval == 255;
        if (streamed) s = stream_pixmap(job, name, in, input, layout, coded, result, input_size);
    }
    if (s.ok && !as_bytes && !streamed) {
        s = read_more(in, input, SIZE_MAX, &job.console->done);
        if (s.ok) s = code_input(job, name, input, coded, result, as_bytes);
        input_size = input.size();
        if (s.ok && as_bytes) {  // the whole input is in memory already
            s = stream_bytes(job, name, input, nullptr, sink, input_size, output_size);
            written = true;
        }
    } else if (s.ok && !streamed) {
        s = stream_bytes(job, name, input, &in, sink, input_size, output_size);
        written = true;
    }
    if (s.ok && !written) {
        const BytePiece pieces[2] = {{coded.head.data(), coded.head.size()}, {coded.archive.data(), coded.archive.size()}};
        s = sink.write(sink.context, pieces, 2);
        output_size = coded.head.size() + coded.archive.size();
    }
    done.kept = std::move(coded.kept);
    done.pixels = coded.pixels;
    return s;
}

FileResult compress_file(const Job& job, const std::string& path) {
    const TpzOptions& o = *job.options;
    FileResult result;
    const std::string name = display_name(path);
    const auto start = Clock::now();
    struct stat in_st {};
    const bool named_input = path != "-";
    if (named_input) {
        const Status s = check_input(path, input_rules(o), in_st);
        if (!s.ok) {
            fail(result, name, s);
            return result;
        }
    }
    std::string out_path;
    if (!o.output.empty()) out_path = o.output;
    else if (!o.to_stdout && named_input) out_path = path + o.suffix;
    if (out_path.empty() && isatty(STDOUT_FILENO) && !o.force) {
        fail(result, name, tpz_error(TpzError::terminal_output, name));
        return result;
    }
    if (o.output.empty() && !out_path.empty() && ends_with(path, o.suffix)) {
        fail_suffix(result, name, TpzError::has_suffix, o.suffix);
        return result;
    }
    Output out;
    Status s = open_output(out, out_path, o.force, named_input ? &in_st : nullptr);
    if (!s.ok) {
        fail(result, s.code == ErrorCode::system_error ? name : out_path, s);
        return result;
    }
    Input in;
    CompressedInput done;
    s = open_input(in, path, named_input ? &in_st : nullptr);
    if (s.ok) s = compress_input(job, name, in, FrameSink{&out, write_to_output}, result, done);
    close_input(in);
    if (!s.ok) {
        abandon_output(out);
        fail(result, name, s);
        return result;
    }
    s = finish_output(out, named_input ? &in_st : nullptr);
    if (!s.ok) {
        fail(result, s.code == ErrorCode::system_error ? name : out_path, s);
        return result;
    }
    note_special_bits(result, job, name, out);
    if (o.remove_input && named_input && out.made_file) remove_named_input(result, job, path, in_st);
    if (o.verbose) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        result.err += "tpz: " + name + ": " +
                      summary(done.input_size, done.output_size, seconds, done.input_size, false, done.pixels) +
                      (done.kept.empty() ? "" : ", " + done.kept) + "\n";
    }
    return result;
}

}  // namespace tilepress::detail
