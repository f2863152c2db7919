// Restoring one file: each frame in turn (bytes streamed, pictures row by row or whole) into a
// temporary file renamed into place, or to standard output; testing restores and discards.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/endian.hpp"
#include "common/status.hpp"
#include "image/image_archive.hpp"
#include "common/workers.hpp"
#include "frame/frame_stream.hpp"
#include "tilepress/frame.h"
#include "tpz/files.hpp"
#include "tpz/job.hpp"
#include "tpz/restore_file.hpp"
#include "tpz/options.hpp"
#include "tpz/pixmap.hpp"
#include "tpz/png_io.hpp"
#include "tpz/tpz_status.hpp"

namespace tilepress::detail {

namespace {


// A restored picture in one buffer laid out as its pixmap file: the header, then the pixels
// (decoded in place, so the pixels are neither copied nor cleared first).
struct DecodedPicture {
    std::unique_ptr<uint8_t[]> buffer;
    std::vector<uint8_t> header;  // empty when the output is not a pixmap
    int32_t width = 0;
    int32_t height = 0;
    size_t pixel_bytes = 0;
    const uint8_t* pixels() const { return buffer.get() + header.size(); }
};

// Decodes the image archive into `picture`, behind `header` (which it keeps).
Status decode_into(const Job& job, const std::string& name, const uint8_t* archive, size_t size,
                   std::vector<uint8_t> header, bool canonical_header, DecodedPicture& picture) {
    ImageInfo info;
    Status s = image_info(archive, size, info, name);
    if (!s.ok) return s;
    picture.width = info.width;
    picture.height = info.height;
    picture.pixel_bytes = 3 * static_cast<size_t>(info.width) * static_cast<size_t>(info.height);
    if (canonical_header) {
        char canonical[32];
        const size_t n = canonical_pixmap_header(info.width, info.height, canonical);
        header.assign(canonical, canonical + n);
    }
    const size_t total = header.size() + picture.pixel_bytes;
    picture.buffer.reset(new (std::nothrow) uint8_t[total + 1]);
    if (picture.buffer == nullptr) return allocation_failure();
    advise_huge_pages(picture.buffer.get(), total);
    if (!header.empty()) std::memcpy(picture.buffer.get(), header.data(), header.size());
    picture.header = std::move(header);
    return decompress_image_strided(archive, size, picture.buffer.get() + picture.header.size(),
                                    3 * static_cast<size_t>(info.width), picture.pixel_bytes, name, job.codec);
}

// The records a restored picture keeps in the output format chosen, with a notice for those it
// cannot; `header` is the pixmap's exact header, `trailing` the bytes after the pixmap's last row
// or the PNG's IEND, when the output keeps them.
void sort_records(const Job& job, const std::string& name, const std::vector<FrameRecord>& records, SourceFormat source,
                  bool as_png, FileResult& result, const std::vector<uint8_t>*& header,
                  const std::vector<uint8_t>*& trailing) {
    size_t pixmap_records = 0;
    size_t png_records = 0;
    header = nullptr;
    trailing = nullptr;
    const bool same_format = as_png == (source == SourceFormat::png);
    for (const FrameRecord& r : records) {
        if (r.kind == RecordKind::pixmap_header) header = &r.data;
        if (r.kind == RecordKind::trailing_bytes && same_format) trailing = &r.data;
        if (r.kind == RecordKind::pixmap_header || (r.kind == RecordKind::trailing_bytes && source == SourceFormat::pixmap))
            ++pixmap_records;
        // The header and palette chunks are the picture itself; the others are its metadata.
        const std::string type = png_chunk_type(r);
        if ((!type.empty() && type[0] >= 'a' && type[0] <= 'z') ||
            (r.kind == RecordKind::trailing_bytes && source == SourceFormat::png))
            ++png_records;
    }
    if (as_png && pixmap_records > 0)
        notice(result, job, name, "the pixmap's exact header and trailing bytes are not kept in a PNG");
    if (!as_png && png_records > 0)
        notice(result, job, name,
               "PNG metadata dropped in a pixmap (" + std::to_string(png_records) +
                   (png_records == 1 ? " chunk)" : " chunks)"));
}

// True when the records say more than 8-bit RGB pixels: a picture kind, or a PNG's own chunks.
bool needs_samples(const std::vector<FrameRecord>& records) {
    for (const FrameRecord& r : records)
        if (r.kind == RecordKind::picture_layout || png_chunk_type(r) == "IHDR") return true;
    return false;
}

// The file a restored picture makes: a PNG (with the PNG's chunks and trailing bytes when the
// source was one), or a pixmap (its exact header when kept, else a plain one for its kind).
Status picture_file(const SampleView& view, const std::vector<FrameRecord>& records, bool as_png,
                    const std::vector<uint8_t>* header, const std::vector<uint8_t>* trailing, std::vector<uint8_t>& file,
                    const std::string& name) {
    static const std::vector<uint8_t> nothing;
    if (as_png) return write_png(view, records, trailing != nullptr ? *trailing : nothing, file, name);
    file.clear();
    if (header != nullptr) {
        file = *header;
    } else {
        const uint32_t png_depth = png_header_depth(records);
        const uint32_t maxval = view.depth == 16 ? 65535 : png_depth > 0 && png_depth < 8 ? (1u << png_depth) - 1 : 255;
        const std::string plain = plain_pixmap_header(view.channels, maxval, view.width, view.height);
        file.assign(plain.begin(), plain.end());
    }
    const size_t bytes = static_cast<size_t>(view.width) * view.height * view.channels * (view.depth / 8);
    const size_t at = file.size();
    file.resize(at + bytes);
    const uint8_t* samples = static_cast<const uint8_t*>(view.samples);
    if (view.depth == 8) {
        if (bytes > 0) std::memcpy(file.data() + at, samples, bytes);
    } else {
        for (size_t i = 0; i < bytes; i += 2) {
            uint16_t v;
            std::memcpy(&v, samples + i, 2);
            file[at + i] = static_cast<uint8_t>(v >> 8);  // high byte first
            file[at + i + 1] = static_cast<uint8_t>(v);
        }
    }
    if (trailing != nullptr) file.insert(file.end(), trailing->begin(), trailing->end());
    return status_ok();
}

}  // namespace


// Reads until at least `want` bytes are available or the input ends. Reads go to 64-byte
// boundaries: the system copies into an unaligned buffer at a fraction of the speed.
Status fill(FrameInput& f, size_t want) {
    constexpr size_t PAGE = 4096;
    constexpr size_t LINE = 64;
    if (f.available() >= want || f.eof) return status_ok();
    if (f.base == nullptr) {
        f.storage.resize(READ_PIECE + PAGE);
        const auto address = reinterpret_cast<uintptr_t>(f.storage.data());
        f.base = f.storage.data() + ((PAGE - address % PAGE) % PAGE);
    }
    const size_t pending = f.available();
    const size_t to = (LINE - pending % LINE) % LINE;  // the pending bytes end on a boundary
    if (f.at != to) {
        std::memmove(f.base + to, f.base + f.at, pending);
        f.at = to;
        f.end = to + pending;
    }
    while (f.available() < want && !f.eof) {
        size_t got = 0;
        const Status s = read_input_into(f.in, f.base + f.end, READ_PIECE - f.end, got);
        if (!s.ok) return s;
        if (got == 0) f.eof = true;
        f.end += got;
        if (f.progress != nullptr) f.progress->fetch_add(got);
    }
    return status_ok();
}

void take(FrameInput& f, size_t n) {
    f.at += n;
    f.taken += n;
}


Status write_restored(void* context, const BytePiece* pieces, size_t count) {
    auto& sink = *static_cast<RestoreSink*>(context);
    for (size_t i = 0; i < count; ++i) sink.written += pieces[i].size;
    if (sink.memory != nullptr) {
        for (size_t i = 0; i < count; ++i) sink.memory->insert(sink.memory->end(), pieces[i].data, pieces[i].data + pieces[i].size);
        return status_ok();
    }
    return sink.out == nullptr ? status_ok() : write_output_pieces(*sink.out, pieces, count);
}

namespace {

// Closes a frame reader on every way out.
struct ReaderCloser {
    FrameReader* reader = nullptr;
    ~ReaderCloser() { frame_reader_close(reader); }
};

// Restores (or, when `listing`, walks) one byte frame, or a bare byte archive, from `f`.
Status byte_frame(const Job& job, const std::string& name, FrameInput& f, bool listing, RestoreSink& sink,
                  FrameResult& frame) {
    const bool raw = job.options->raw;
    ReaderCloser closer;
    Status s = frame_reader_open(closer.reader, FrameSink{&sink, write_restored}, job.codec.threads, !listing, raw, name,
                                 true);
    FrameReader* r = closer.reader;
    while (s.ok && !frame_reader_done(*r)) {
        s = fill(f, 1);
        if (!s.ok) break;
        if (f.available() == 0) {
            s = frame_reader_finish(*r);
            break;
        }
        size_t used = 0;
        s = frame_reader_write(*r, f.data(), f.available(), used);
        take(f, used);
    }
    if (!s.ok) return s;
    frame.info = frame_reader_info(*r);
    frame.stored = frame_reader_input_size(*r);
    frame.restored = raw ? frame_reader_output_size(*r) : frame.info.original_size;
    return s;
}

// The size a picture's source file had, as far as the frame tells: a pixmap is its header (the
// kept one, or at least the shortest one), its samples and its trailing bytes.
bool original_size_fits(const FrameInfo& info, int32_t width, int32_t height) {
    if (info.source != SourceFormat::pixmap) return true;  // a PNG's size depends on its encoder
    uint32_t channels = 3;
    uint32_t depth = 8;
    if (!frame_picture_kind(info.records, channels, depth)) return false;
    uint64_t header = 0;
    uint64_t trailing = 0;
    bool exact = false;
    for (const FrameRecord& r : info.records) {
        if (r.kind == RecordKind::pixmap_header) {
            header = r.data.size();
            exact = true;
        }
        if (r.kind == RecordKind::trailing_bytes) trailing = r.data.size();
    }
    if (!exact) {
        char canonical[32];
        header = canonical_pixmap_header(width, height, canonical);
    }
    const uint64_t samples = static_cast<uint64_t>(channels) * (depth / 8) * static_cast<uint64_t>(width) *
                             static_cast<uint64_t>(height);
    const uint64_t expected = header + samples + trailing;
    return exact ? info.original_size == expected : info.original_size >= expected;
}

// Rows of a restored picture on their way out: into the content checksum (not for a bare
// archive) and the sink (which discards them when testing).
struct RestoredRows {
    RestoreSink* sink = nullptr;
    BytesChecksum* sum = nullptr;
    size_t row_bytes = 0;
    Status status;  // the sink's failure
};

bool take_restored_rows(void* context, uint32_t, uint32_t count, const uint8_t* rgb, size_t stride) {
    RestoredRows& rows = *static_cast<RestoredRows*>(context);
    for (uint32_t i = 0; i < count;) {
        // Rows without gaps between them go on as one piece.
        const uint32_t run = stride == rows.row_bytes ? count : 1;
        const BytePiece piece{rgb + i * stride, rows.row_bytes * run};
        if (rows.sum != nullptr) bytes_checksum_add(*rows.sum, piece.data, piece.size);
        rows.status = write_restored(rows.sink, &piece, 1);
        if (!rows.status.ok) return false;
        i += run;
    }
    return true;
}

// Restores a picture as a pixmap (or, when testing, nowhere) row by row: each row of tiles goes
// to the sink as soon as it is rebuilt, so memory is the archive and a few rows of tiles whatever
// the picture's size. A damaged plane or a checksum mismatch is found after the rows before it
// went out: a temporary output is then removed by the caller; on standard output the status says
// it, as gzip and zstd do.
Status stream_picture(const Job& job, const std::string& name, const uint8_t* archive, size_t archive_size,
                      const FrameInfo& info, const std::vector<uint8_t>* exact_header,
                      const std::vector<uint8_t>* trailing, RestoreSink& sink, FrameResult& frame) {
    const TpzOptions& o = *job.options;
    ImageInfo picture;
    Status s = image_info(archive, archive_size, picture, name);
    if (!s.ok) return s;
    frame.picture.width = picture.width;
    frame.picture.height = picture.height;
    frame.restored = 3 * static_cast<uint64_t>(picture.width) * static_cast<uint64_t>(picture.height);
    if (!o.raw && !original_size_fits(info, picture.width, picture.height)) return tpz_error(TpzError::size_mismatch, name);
    BytesChecksum sum;
    if (!o.raw) picture_checksum_start(sum, picture.width, picture.height);
    char canonical[32];
    BytePiece header{reinterpret_cast<const uint8_t*>(canonical), canonical_pixmap_header(picture.width, picture.height, canonical)};
    if (exact_header != nullptr) header = BytePiece{exact_header->data(), exact_header->size()};
    s = write_restored(&sink, &header, 1);
    if (!s.ok) return s;
    RestoredRows rows{&sink, o.raw ? nullptr : &sum, 3 * static_cast<size_t>(picture.width), status_ok()};
    s = decompress_image_rows(archive, archive_size, RowSink{take_restored_rows, &rows}, name, job.codec);
    if (!rows.status.ok) return rows.status;
    if (!s.ok) return s;
    if (trailing != nullptr) {
        const BytePiece end{trailing->data(), trailing->size()};
        s = write_restored(&sink, &end, 1);
        if (!s.ok) return s;
    }
    if (!o.raw && picture_checksum_finish(sum, info.records) != info.content_checksum)
        return status_error(ErrorCode::checksum_mismatch, name);
    return status_ok();
}

bool take_banded_rows(void* context, uint32_t first_row, uint32_t count, const uint8_t* samples, size_t stride) {
    return take_restored_rows(context, first_row, count, samples, stride);
}

// Restores an 8-bit RGB banded picture as a pixmap (or, when testing, nowhere) a band at a time,
// as stream_picture does for one image archive.
Status stream_banded(const Job& job, const std::string& name, const std::vector<uint8_t>& frame_bytes,
                     const FrameInfo& info, const std::vector<uint8_t>* exact_header,
                     const std::vector<uint8_t>* trailing, RestoreSink& sink, FrameResult& frame) {
    int32_t width = 0;
    int32_t height = 0;
    if (!banded_picture_size(info, width, height)) return status_error(ErrorCode::frame_damaged, name);
    frame.picture.width = width;
    frame.picture.height = height;
    frame.restored = 3 * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (!original_size_fits(info, width, height)) return tpz_error(TpzError::size_mismatch, name);
    BytesChecksum sum;
    picture_checksum_start(sum, width, height);
    char canonical[32];
    BytePiece header{reinterpret_cast<const uint8_t*>(canonical), canonical_pixmap_header(width, height, canonical)};
    if (exact_header != nullptr) header = BytePiece{exact_header->data(), exact_header->size()};
    Status s = write_restored(&sink, &header, 1);
    if (!s.ok) return s;
    RestoredRows rows{&sink, &sum, 3 * static_cast<size_t>(width), status_ok()};
    s = decompress_picture_rows(frame_bytes.data(), info, SampleRowSink{take_banded_rows, &rows}, name, job.codec);
    if (!rows.status.ok) return rows.status;
    if (!s.ok) return s;
    if (trailing != nullptr) {
        const BytePiece end{trailing->data(), trailing->size()};
        s = write_restored(&sink, &end, 1);
        if (!s.ok) return s;
    }
    // The band table is not content: the checksum covers the metadata records only.
    std::vector<FrameRecord> metadata;
    for (const FrameRecord& r : info.records)
        if (!is_picture_record(r)) metadata.push_back(r);
    if (picture_checksum_finish(sum, metadata) != info.content_checksum)
        return status_error(ErrorCode::checksum_mismatch, name);
    return status_ok();
}

// Restores (or lists) one image frame, or a bare image archive, held whole in `frame_bytes`.
// `source_format`: the picture goes out in its source's format whatever the output's name (a
// file of several frames restores as its sources one after another).
Status image_frame(const Job& job, const std::string& name, const std::vector<uint8_t>& frame_bytes,
                   const std::string& implied, bool listing, bool source_format, RestoreSink& sink,
                   FileResult& result, FrameResult& frame) {
    const TpzOptions& o = *job.options;
    const bool testing = o.mode == TpzMode::test;
    FrameInfo& info = frame.info;
    frame.image = true;
    frame.stored = frame_bytes.size();
    const uint8_t* archive = frame_bytes.data();
    size_t archive_size = frame_bytes.size();
    Status s;
    if (!o.raw) {
        s = read_frame(frame_bytes.data(), frame_bytes.size(), info, name);
        if (!s.ok) return s;
        archive = frame_bytes.data() + info.archive_offset;
        archive_size = info.archive_size;
    }
    const bool banded = !o.raw && info.kind == FrameKind::picture_bands;
    if (listing && banded) {
        if (!banded_picture_size(info, frame.picture.width, frame.picture.height))
            return status_error(ErrorCode::frame_damaged, name);
        if (!original_size_fits(info, frame.picture.width, frame.picture.height))
            return tpz_error(TpzError::size_mismatch, name);
        return status_ok();
    }
    if (listing) {
        s = image_info(archive, archive_size, frame.picture, name);
        if (s.ok && o.raw) {  // no file was recorded: the pixmap that `tilepress d i` restores is the original
            char canonical[32];
            info.original_size = canonical_pixmap_header(frame.picture.width, frame.picture.height, canonical) +
                                 3 * static_cast<uint64_t>(frame.picture.width) * frame.picture.height;
        }
        if (s.ok && !o.raw && !original_size_fits(info, frame.picture.width, frame.picture.height))
            s = tpz_error(TpzError::size_mismatch, name);
        return s;
    }
    // The output's format follows its name (or the source, from standard input to standard output).
    const bool as_png =
        !testing && (source_format || implied.empty() ? info.source == SourceFormat::png : ends_with_png(implied));
    const std::vector<uint8_t>* exact_header = nullptr;
    const std::vector<uint8_t>* trailing = nullptr;
    if (!testing) sort_records(job, name, info.records, info.source, as_png, result, exact_header, trailing);
    // 8-bit RGB pictures decode in place behind their pixmap header; every other kind, and a
    // PNG with its own chunks, decodes to samples and is then written out.
    if (banded && !as_png && !needs_samples(info.records))
        return stream_banded(job, name, frame_bytes, info, exact_header, trailing, sink, frame);
    if (!o.raw && (banded || needs_samples(info.records))) {
        SamplePicture samples;
        s = decompress_picture_layers(frame_bytes.data(), info, samples, name, job.codec);
        if (!s.ok) return s;
        const SampleView view = sample_view(samples);
        frame.picture.width = samples.width;
        frame.picture.height = samples.height;
        frame.restored = samples.samples.size();
        if (!original_size_fits(info, samples.width, samples.height)) return tpz_error(TpzError::size_mismatch, name);
        if (content_checksum_samples(view, info.records) != info.content_checksum)
            return status_error(ErrorCode::checksum_mismatch, name);
        std::vector<uint8_t> file;
        // Testing rebuilds a PNG that the frame rebuilds exactly, as restoring would.
        if (testing && info.source == SourceFormat::png && has_png_rebuild(info.records)) {
            const std::vector<uint8_t>* after_end = nullptr;
            for (const FrameRecord& r : info.records)
                if (r.kind == RecordKind::trailing_bytes) after_end = &r.data;
            static const std::vector<uint8_t> nothing;
            return rebuild_png(view, info.records, after_end != nullptr ? *after_end : nothing, file, name);
        }
        if (testing) return s;
        s = picture_file(view, info.records, as_png, exact_header, trailing, file, name);
        if (!s.ok) return s;
        const BytePiece part{file.data(), file.size()};
        return write_restored(&sink, &part, 1);
    }
        if (!as_png) return stream_picture(job, name, archive, archive_size, info, exact_header, trailing, sink, frame);
    DecodedPicture picture;
    const bool pixmap_out = !testing && !as_png;
    s = decode_into(job, name, archive, archive_size,
                    pixmap_out && exact_header != nullptr ? *exact_header : std::vector<uint8_t>(),
                    pixmap_out && exact_header == nullptr, picture);
    if (!s.ok) return s;
    frame.picture.width = picture.width;
    frame.picture.height = picture.height;
    frame.restored = picture.pixel_bytes;
    if (!o.raw && !original_size_fits(info, picture.width, picture.height)) return tpz_error(TpzError::size_mismatch, name);
    SampleView view;
    view.samples = picture.pixels();
    view.width = picture.width;
    view.height = picture.height;
    // The checksum runs beside the writing only when the output is a temporary file, which a
    // mismatch still removes; a direct output (standard output, a device) waits for it.
    ChecksumTask sum;
    if (!o.raw) {
        const bool overlap = job.codec.threads > 1 && sink.out != nullptr && !sink.out->temp_path.empty();
        start_checksum(sum, overlap, [&] { return content_checksum_samples(view, info.records); });
        if (!tilepress::detail::workers_started(sum.thread) && sum.value != info.content_checksum)
            return status_error(ErrorCode::checksum_mismatch, name);
    }
    std::vector<uint8_t> png;
    if (as_png) s = picture_file(view, info.records, true, nullptr, nullptr, png, name);
    if (s.ok && !testing) {
        std::vector<BytePiece> parts;
        if (as_png) parts = {{png.data(), png.size()}};
        else parts = {{picture.buffer.get(), picture.header.size() + picture.pixel_bytes}};
        if (!as_png && trailing != nullptr) parts.push_back({trailing->data(), trailing->size()});
        s = write_restored(&sink, parts.data(), parts.size());
    }
    if (tilepress::detail::workers_started(sum.thread) && finish_checksum(sum) != info.content_checksum && s.ok)
        s = status_error(ErrorCode::checksum_mismatch, name);
    return s;
}

enum class Sizes { unknown, agree, disagree };

// The sizes an image frame's own archive states against the frame's claim of `frame_size`
// bytes, as far as the `bytes` of the frame so far show them: unknown until they are in.
Sizes image_sizes(const std::vector<uint8_t>& bytes, uint64_t frame_size) {
    uint64_t start = 0;  // where the archive starts: after the header and the records
    if (bytes.size() > 4 && bytes[4] == FRAME_VERSION_3) {
        SmallHeader h;
        size_t need = 0;
        if (!parse_small_header(bytes.data(), bytes.size(), h, need, "").ok) return Sizes::disagree;
        if (need > 0) return Sizes::unknown;
        start = h.size + h.records_size;
    } else {
        if (bytes.size() < FRAME_HEADER_SIZE) return Sizes::unknown;
        start = FRAME_HEADER_SIZE + uint64_t{load_le32(bytes.data() + 24)};
    }
    const uint64_t archive = frame_size - start;  // frame_peek checked the sum
    if (bytes.size() < start + 14) return Sizes::unknown;
    const uint64_t side = load_le32(bytes.data() + start + 10);
    if (IMAGE_ARCHIVE_FRAME_BYTES + side > archive) return Sizes::disagree;
    if (bytes.size() < start + 18 + side) return Sizes::unknown;
    const uint64_t payload = load_le32(bytes.data() + start + 14 + side);
    return IMAGE_ARCHIVE_FRAME_BYTES + side + payload == archive ? Sizes::agree : Sizes::disagree;
}

// Takes the whole of a frame of `size` bytes (or, for a bare archive, the whole input) from `f`.
// Memory follows what arrives, never the claim: a regular file too short for the claim is cut
// short before anything is taken, and an image frame (`image`) whose archive's own sizes
// disagree with the claim is damaged as soon as they are in.
Status whole_frame(FrameInput& f, uint64_t size, const std::string& name, std::vector<uint8_t>& bytes,
                   bool image = false) {
    bytes.clear();
    if (size != UINT64_MAX && f.in.size > 0) {
        const uint64_t read_so_far = f.taken + f.available();
        const uint64_t left = f.in.size > read_so_far ? f.in.size - read_so_far : 0;
        if (size > f.available() + left) return status_error(ErrorCode::frame_truncated, name);
        if (size < SIZE_MAX) bytes.reserve(static_cast<size_t>(size));
    }
    Sizes sizes = image ? Sizes::unknown : Sizes::agree;
    for (;;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - bytes.size(), f.available()));
        bytes.insert(bytes.end(), f.data(), f.data() + n);
        take(f, n);
        if (sizes == Sizes::unknown) sizes = image_sizes(bytes, size);
        if (sizes == Sizes::disagree) return status_error(ErrorCode::frame_damaged, name);
        if (bytes.size() == size) return status_ok();
        const Status s = fill(f, 1);
        if (!s.ok) return s;
        if (f.available() == 0) return size == UINT64_MAX ? status_ok() : status_error(ErrorCode::frame_truncated, name);
    }
}

}  // namespace

// Walks the frames of `f` one after another, restoring each into `sink` (or listing it): bytes
// after the last frame that do not start another are trailing garbage. `frames` receives what
// each frame was.
Status walk_frames(const Job& job, const std::string& name, FrameInput& f, const std::string& implied, bool listing,
                   RestoreSink& sink, FileResult& result, std::vector<FrameResult>& frames) {
    const TpzOptions& o = *job.options;
    std::vector<uint8_t> whole;
    for (;;) {
        Status s = fill(f, FRAME_V3_HEADER_MAX);
        if (!s.ok) return s;
        if (f.available() == 0 && !frames.empty()) return status_ok();
        FrameResult frame;
        if (o.raw) {  // a bare archive: the whole input
            if (o.raw_kind == RawKind::image) {
                s = whole_frame(f, UINT64_MAX, name, whole);
                if (s.ok) s = image_frame(job, name, whole, implied, listing, false, sink, result, frame);
            } else {
                s = byte_frame(job, name, f, false, sink, frame);
            }
            if (s.ok) frames.push_back(std::move(frame));
            return s;
        }
        FramePeek peek;
        size_t need = 0;
        s = frame_peek(f.data(), f.available(), peek, need, name);
        if (!s.ok && !frames.empty() && s.code == ErrorCode::frame_magic) return tpz_error(TpzError::trailing_garbage, name);
        if (!s.ok) return s;
        if (need > f.available()) return status_error(f.available() == 0 ? ErrorCode::frame_magic : ErrorCode::frame_truncated, name);
        if (is_byte_kind(peek.kind)) {
            s = byte_frame(job, name, f, listing, sink, frame);
        } else {
            s = whole_frame(f, peek.frame_size, name, whole, peek.kind == FrameKind::image);
            bool more = !frames.empty();
            if (s.ok && !more) {
                s = fill(f, 1);
                more = f.available() > 0;
            }
            if (s.ok) s = image_frame(job, name, whole, implied, listing, more, sink, result, frame);
        }
        if (!s.ok) return s;
        frames.push_back(std::move(frame));
    }
}

FileResult restore_file(const Job& job, const std::string& path) {
    const TpzOptions& o = *job.options;
    FileResult result;
    const std::string name = display_name(path);
    const auto start = Clock::now();
    const bool testing = o.mode == TpzMode::test;
    struct stat in_st {};
    const bool named_input = path != "-";
    if (named_input) {
        const Status s = check_input(path, input_rules(o), in_st);
        if (!s.ok) {
            fail(result, name, s);
            return result;
        }
    } else if (refuse_terminal_input(result, job, path)) {
        return result;
    }
    // The name the output has, or would have: it chooses between PNG and P6. A name that is only
    // the suffix (".tpz", "dir/.tpz") has none.
    std::string implied = o.output;
    if (implied.empty() && named_input) {
        const bool stem = ends_with(path, o.suffix) && path.size() > o.suffix.size() &&
                          path[path.size() - o.suffix.size() - 1] != '/';
        if (!stem) {
            if (!testing && !o.to_stdout) {
                fail_suffix(result, name, ends_with(path, o.suffix) ? TpzError::no_stem : TpzError::unknown_suffix,
                            o.suffix);
                return result;
            }
        } else {
            implied = path.substr(0, path.size() - o.suffix.size());
        }
    }
    const std::string out_path = testing || o.to_stdout || (!named_input && o.output.empty()) ? "" : implied;
    Output out;
    Status s;
    if (!testing) {
        s = open_output(out, out_path, o.force, named_input ? &in_st : nullptr);
        if (!s.ok) {
            fail(result, s.code == ErrorCode::system_error ? name : out_path, s);
            return result;
        }
    }
    FrameInput f;
    f.progress = &job.console->done;
    RestoreSink sink;
    sink.out = testing ? nullptr : &out;
    std::vector<FrameResult> frames;
    s = open_input(f.in, path, named_input ? &in_st : nullptr);
    if (s.ok) s = walk_frames(job, name, f, implied, false, sink, result, frames);
    close_input(f.in);
    if (!s.ok) {
        if (!testing) abandon_output(out);
        result.err.clear();  // a notice about an output that is not kept says nothing
        fail(result, name, s);
        return result;
    }
    if (!testing) {
        s = finish_output(out, named_input ? &in_st : nullptr);
        if (!s.ok) {
            fail(result, s.code == ErrorCode::system_error ? name : out_path, s);
            return result;
        }
        note_special_bits(result, job, name, out);
        if (o.remove_input && named_input && out.made_file) remove_named_input(result, job, path, in_st);
    }
    if (o.verbose) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        uint64_t plain = 0;
        uint64_t pixels = 0;  // for bits per pixel beside the ratio
        for (const FrameResult& frame : frames) {
            plain += frame.restored;
            if (frame.image) pixels += static_cast<uint64_t>(frame.picture.width) * frame.picture.height;
        }
        if (testing)
            result.err += "tpz: " + name + ": ok, " + format("%.3f s, %.1f MB/s", seconds,
                                                              seconds > 0 ? static_cast<double>(plain) / 1e6 / seconds : 0) + "\n";
        else
            result.err += "tpz: " + name + ": " + summary(f.taken, sink.written, seconds, plain, true, pixels) + "\n";
    }
    return result;
}

}  // namespace tilepress::detail
