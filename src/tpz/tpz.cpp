// The tpz pipeline: per file, compress or restore through the library into a temporary file
// renamed into place (or straight to standard output); several files on several workers, their
// messages printed in the order of the files. Bytes stream through a bounded ring of batches in
// both directions (frame_stream.hpp); a picture is read whole. Restoring walks the frames of a
// file one after another and restores their contents one after another.
#include "tpz/tpz.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <new>
#include <thread>

#include "status.hpp"
#include "thread_count.hpp"
#include "workers.hpp"
#include "frame/frame_stream.hpp"
#include "tilepress/frame.h"
#include "tpz/files.hpp"
#include "tpz/options.hpp"
#include "tpz/pixmap.hpp"
#include "tpz/png_io.hpp"
#include "tpz/tpz_status.hpp"

namespace tilepress::detail {

namespace {

constexpr const char* TPZ_VERSION = "0.1.0";
constexpr size_t SNIFF_BYTES = 8;
// An 8-bit P6 pixmap file larger than this is coded as its rows are read, in bounded memory, and
// so always as a picture: comparing with the file kept as it is would need it whole in memory.
constexpr uint64_t STREAM_PIXMAP_OVER = uint64_t{4} << 20;  // enough for the PNG signature and "P6"
constexpr auto PROGRESS_DELAY = std::chrono::milliseconds(500);
constexpr auto PROGRESS_PERIOD = std::chrono::milliseconds(200);

using Clock = std::chrono::steady_clock;

// ---- progress line and ordered messages ----------------------------------------------------

struct Console {
    std::mutex lock;
    bool progress_enabled = false;
    bool progress_shown = false;
    // Input bytes taken in. Byte mode reads no further ahead of the coding than its ring of
    // batches, so the count follows the work, through pipes as well.
    std::atomic<uint64_t> done{0};
    uint64_t total = 0;  // the known input bytes; 0 when unknown
    std::string label;
    Clock::time_point start;
};

Console* g_console = nullptr;

// Async-signal-safe: clears the progress line before the process ends by a signal.
void clear_progress_for_signal() {
    if (g_console != nullptr && g_console->progress_shown) {
        const char clear[] = "\r\033[K";
        ssize_t ignored = write(STDERR_FILENO, clear, sizeof clear - 1);
        (void)ignored;
    }
}

void clear_progress_locked(Console& console) {
    if (console.progress_shown) {
        std::fputs("\r\033[K", stderr);
        console.progress_shown = false;
    }
}

void print_progress_locked(Console& console) {
    const double seconds = std::chrono::duration<double>(Clock::now() - console.start).count();
    const double done_mb = static_cast<double>(console.done.load()) / 1e6;
    const double rate = seconds > 0 ? done_mb / seconds : 0;
    if (console.total > 0)
        std::fprintf(stderr, "\rtpz: %s: %.1f of %.1f MB, %.0f MB/s\033[K", console.label.c_str(), done_mb,
                     static_cast<double>(console.total) / 1e6, rate);
    else
        std::fprintf(stderr, "\rtpz: %s: %.1f MB, %.0f MB/s\033[K", console.label.c_str(), done_mb, rate);
    std::fflush(stderr);
    console.progress_shown = true;
}

// ---- one file ------------------------------------------------------------------------------

struct FileResult {
    bool ok = true;
    bool warned = false;  // skipped as gzip skips (a folder, a device, a set-id file): status 2
    std::string err;  // lines for standard error, each "tpz: ...\n"
    std::string out;  // lines for standard output (-l)
};

struct Job {
    const TpzOptions* options = nullptr;
    Options codec;
    Console* console = nullptr;
};

std::string display_name(const std::string& path) { return path == "-" ? "(stdin)" : path; }

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool ends_with_png(const std::string& name) {
    if (name.size() < 4) return false;
    std::string end = name.substr(name.size() - 4);
    for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return end == ".png";
}

void fail(FileResult& result, const std::string& name, const Status& s) {
    if (is_tpz_warning(s.code)) result.warned = true;
    else result.ok = false;
    if (s.code == ErrorCode::system_error) result.err += "tpz: " + s.message;  // "path: system text\n"
    else if (s.code == tpz_code(TpzError::png_chunk_crc)) result.err += "tpz: " + name + ": " + s.message;
    else result.err += "tpz: " + name + ": " + tpz_reason(s.code) + "\n";
}

void notice(FileResult& result, const Job& job, const std::string& name, const std::string& text) {
    if (!job.options->quiet) result.err += "tpz: " + name + ": " + text + "\n";
}

// The suffix refusals name the suffix in use.
void fail_suffix(FileResult& result, const std::string& name, TpzError error, const std::string& suffix) {
    std::string reason = tpz_reason(tpz_code(error));
    const std::string::size_type at = reason.find(".tpz");
    if (at != std::string::npos) reason.replace(at, 4, suffix);
    result.ok = false;
    result.err += "tpz: " + name + ": " + reason + "\n";
}

// What a named input may be: gzip's rules, with -c, -o, -t and -l (whose outputs are not named
// after the input, and which never remove it) reading what a plain run skips.
InputRules input_rules(const TpzOptions& o) {
    const bool output_not_beside = o.to_stdout || o.mode == TpzMode::test || o.mode == TpzMode::list;
    InputRules rules;
    rules.follow_links = o.force || output_not_beside;
    rules.any_kind = o.force || output_not_beside || !o.output.empty();
    rules.set_id = o.force || o.to_stdout || o.mode != TpzMode::compress;
    return rules;
}

// --rm once the output is complete: only the regular file that was read goes.
void remove_named_input(FileResult& result, const Job& job, const std::string& path, const struct stat& read) {
    std::string kept;
    const Status s = remove_input(path, read, kept);
    if (!s.ok) fail(result, path, s);
    else if (!kept.empty()) notice(result, job, path, kept);
}

void note_special_bits(FileResult& result, const Job& job, const std::string& name, const Output& out) {
    if (out.special_bits_dropped)
        notice(result, job, name, "set-user-ID, set-group-ID and sticky bits dropped (the output's owner or group is not the input's)");
}

// Compressed data is not read from a terminal without -f.
bool refuse_terminal_input(FileResult& result, const Job& job, const std::string& path) {
    if (path != "-" || job.options->force || !isatty(STDIN_FILENO)) return false;
    fail(result, display_name(path), tpz_error(TpzError::terminal_input, display_name(path)));
    return true;
}

std::string format(const char* pattern, double a, double b = 0, double c = 0) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

// "<in> -> <out> bytes, ratio <original / compressed>[, <bpp> bpp], <time>, <MB/s of the plain
// side>": the ratio and bits per pixel that -l shows, against the file as given.
std::string summary(uint64_t in, uint64_t out, double seconds, uint64_t plain, bool restoring, uint64_t pixels) {
    const uint64_t original = restoring ? out : in;
    const uint64_t packed = restoring ? in : out;
    const double rate = seconds > 0 ? static_cast<double>(plain) / 1e6 / seconds : 0.0;
    std::string line = std::to_string(in) + " -> " + std::to_string(out) + " bytes, ";
    line += packed > 0 ? format("ratio %.3f", static_cast<double>(original) / static_cast<double>(packed)) : "ratio -";
    if (pixels > 0) line += format(", %.3f bpp", 8.0 * static_cast<double>(packed) / static_cast<double>(pixels));
    return line + ", " + format("%.3f s, %.1f MB/s", seconds, rate);
}

// A content checksum computed on a thread of its own while the caller codes or writes, so that
// it adds nothing to the time when there are cores to spare; on the caller's thread otherwise.
struct ChecksumTask {
    tilepress::detail::WorkerThreads thread;  // empty when the caller sums
    uint64_t value = 0;
    ChecksumTask() = default;
    ChecksumTask(const ChecksumTask&) = delete;
    ChecksumTask& operator=(const ChecksumTask&) = delete;
    ~ChecksumTask() {  // also on the way out of a failed allocation
        tilepress::detail::join_workers(thread);
    }
};

template <class Sum>
void start_checksum(ChecksumTask& task, bool overlap, Sum sum) {
    if (overlap) {
        // A thread that cannot be started (no memory for its stack) leaves the sum to the caller.
        try {
            tilepress::detail::start_worker(task.thread, [&task, sum] { task.value = sum(); });
            return;
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {  // no room in the group for the thread
        }
    }
    task.value = sum();
}

uint64_t finish_checksum(ChecksumTask& task) {
    tilepress::detail::join_workers(task.thread);
    return task.value;
}

struct Coded {
    std::vector<uint8_t> head;     // the frame header and records (empty with --raw)
    std::vector<uint8_t> archive;
    std::string kept;              // for -v: what the frame holds, when it is not the plain case
    uint64_t pixels = 0;           // width x height of a picture; 0 in byte mode
};

std::string source_name(SourceFormat source) {
    return source == SourceFormat::png ? "PNG" : source == SourceFormat::pixmap ? "pixmap" : "file";
}

const char* kind_text(uint32_t channels) {
    static const char* const NAMES[5] = {"?", "grey", "grey+alpha", "RGB", "RGBA"};
    return channels <= 4 ? NAMES[channels] : "?";
}

std::string picture_kind_text(uint32_t channels, uint32_t depth) {
    return std::string(kind_text(channels)) + " " + std::to_string(depth) + "-bit";
}

// The picture of a PNG or pixmap input: its samples, where they are, and its records.
struct InputPicture {
    SampleView view;
    std::vector<uint8_t> wide;  // a 16-bit pixmap's samples in the host's byte order
    PngPicture png;
    std::vector<FrameRecord> records;
    SourceFormat source = SourceFormat::file;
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
        picture.view = sample_view(picture.png);
        picture.records = std::move(picture.png.chunks);
        if (!picture.png.trailing.empty())
            picture.records.push_back(FrameRecord{RecordKind::trailing_bytes, std::move(picture.png.trailing)});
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
    const Status s = compress_bytes(input.data(), input.size(), coded.archive, job.codec);
    info.content_checksum = finish_checksum(sum);
    coded.head.clear();
    if (!s.ok || o.raw) return s;
    return make_frame_header(info, coded.archive.data(), coded.archive.size(), coded.head);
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
    const bool overlap = job.codec.threads > 1 && !o.raw;
    ChecksumTask sum;
    start_checksum(sum, overlap, [&] { return content_checksum_samples(view, picture.records); });
    s = compress_picture_layers(view, coded.archive, info.records, name, job.codec);
    info.content_checksum = finish_checksum(sum);
    if (!s.ok) return s;
    job.console->done.fetch_add(input.size());
    if (o.raw) {
        if (!picture.records.empty()) notice(result, job, name, "metadata not kept in a raw archive");
        return status_ok();
    }
    info.records.insert(info.records.end(), picture.records.begin(), picture.records.end());
    s = make_frame_header(info, coded.archive.data(), coded.archive.size(), coded.head);
    if (!s.ok) return s;
    coded.kept = picture_kind_text(view.channels, view.depth);
    coded.pixels = static_cast<uint64_t>(view.width) * static_cast<uint64_t>(view.height);
    // Never bigger: the original file as bytes when the picture's frame is not smaller (unless
    // --image asks for the picture, or --strip for the file without its metadata).
    if (o.raw_kind == RawKind::image || o.strip) return status_ok();
    Coded original;
    s = code_whole_bytes(job, input, picture.source, original);
    if (!s.ok) return s;
    const size_t as_picture = coded.head.size() + coded.archive.size();
    const size_t as_file = original.head.size() + original.archive.size();
    if (as_file <= as_picture) {
        original.kept = source_name(picture.source) + " kept as it is (coded picture " + std::to_string(as_picture) +
                        " bytes)";
        coded = std::move(original);
    }
    return status_ok();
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

// Compresses a pixmap of a regular file whose header and first bytes are in `input` (its layout
// known) while its rows are read, a row of tiles at a time: memory is the archive and the
// encoder's window whatever the picture's size. The trailing bytes are read after the rows.
Status stream_pixmap(const Job& job, const std::string& name, Input& in, const std::vector<uint8_t>& input,
                     const PixmapLayout& layout, Coded& coded, FileResult& result, uint64_t& input_size) {
    const TpzOptions& o = *job.options;
    FrameInfo info;
    info.kind = FrameKind::image;
    info.source = SourceFormat::pixmap;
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
    Status s = compress_image_rows(layout.width, layout.height, RowSource{read_pixmap_rows, &rows}, coded.archive, name,
                                   job.codec);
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
    info.content_checksum = picture_checksum_finish(sum, info.records);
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
                    Output& out, uint64_t& input_size, uint64_t& output_size) {
    WriterCloser closer;
    Status s = frame_writer_open(closer.writer, FrameSink{&out, write_to_output}, job.codec.threads, job.options->raw,
                                 name, FRAME_HOLD_LIMIT, true);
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
    // The first bytes tell a picture: a pixmap of a regular file is coded while its rows are
    // read, any other picture is read whole; anything else is coded as bytes while it is read,
    // and the frame written as it is made.
    Input in;
    std::vector<uint8_t> input;
    Coded coded;
    uint64_t input_size = 0;
    uint64_t output_size = 0;
    s = open_input(in, path, named_input ? &in_st : nullptr);
    if (s.ok) s = read_more(in, input, SNIFF_BYTES, &job.console->done);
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
            s = stream_bytes(job, name, input, nullptr, out, input_size, output_size);
            written = true;
        }
    } else if (s.ok && !streamed) {
        s = stream_bytes(job, name, input, &in, out, input_size, output_size);
        written = true;
    }
    close_input(in);
    if (s.ok && !written) {
        s = write_output(out, coded.head.data(), coded.head.size());
        if (s.ok) s = write_output(out, coded.archive.data(), coded.archive.size());
        output_size = coded.head.size() + coded.archive.size();
    }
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
    if (o.remove_input && named_input && !out_path.empty()) remove_named_input(result, job, path, in_st);
    if (o.verbose) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        result.err += "tpz: " + name + ": " +
                      summary(input_size, output_size, seconds, input_size, false, coded.pixels) +
                      (coded.kept.empty() ? "" : ", " + coded.kept) + "\n";
    }
    return result;
}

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
    if (as_png) {
        std::vector<FrameRecord> chunks;
        for (const FrameRecord& r : records)
            if (r.kind == RecordKind::png_chunk_before || r.kind == RecordKind::png_chunk_after) chunks.push_back(r);
        return write_png(view, chunks, trailing != nullptr ? *trailing : nothing, file, name);
    }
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

// ---- restoring and listing: a file of frames, one after another ----------------------------

constexpr size_t READ_PIECE = size_t{256} << 10;  // framed bytes read at a time

// The input of a restore, read in pieces into one reused buffer.
struct FrameInput {
    Input in;
    std::vector<uint8_t> storage;
    uint8_t* base = nullptr;  // READ_PIECE bytes in `storage`, at a page boundary
    size_t at = 0;   // the first byte not yet taken
    size_t end = 0;  // the end of what was read
    bool eof = false;
    uint64_t taken = 0;  // bytes taken
    std::atomic<uint64_t>* progress = nullptr;
    size_t available() const { return end - at; }
    const uint8_t* data() const { return base + at; }
};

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

// Where restored bytes go: the output, or nowhere when testing (the bytes are still restored
// and checked).
struct RestoreSink {
    Output* out = nullptr;  // null: discard
    uint64_t written = 0;
};

Status write_restored(void* context, const BytePiece* pieces, size_t count) {
    auto& sink = *static_cast<RestoreSink*>(context);
    for (size_t i = 0; i < count; ++i) sink.written += pieces[i].size;
    return sink.out == nullptr ? status_ok() : write_output_pieces(*sink.out, pieces, count);
}

// What one frame was, for the verbose and listing lines.
struct FrameResult {
    FrameInfo info;
    bool image = false;
    ImageInfo picture;       // an image frame's archive header
    uint64_t stored = 0;     // bytes of the frame
    uint64_t restored = 0;   // bytes restored (the pixels of a picture)
};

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
    if (!o.raw && needs_samples(info.records)) {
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
        if (testing) return s;
        std::vector<uint8_t> file;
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

// Takes the whole of a frame of `size` bytes (or, for a bare archive, the whole input) from `f`.
Status whole_frame(FrameInput& f, uint64_t size, const std::string& name, std::vector<uint8_t>& bytes) {
    bytes.clear();
    for (;;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - bytes.size(), f.available()));
        bytes.insert(bytes.end(), f.data(), f.data() + n);
        take(f, n);
        if (bytes.size() == size) return status_ok();
        const Status s = fill(f, 1);
        if (!s.ok) return s;
        if (f.available() == 0) return size == UINT64_MAX ? status_ok() : status_error(ErrorCode::frame_truncated, name);
    }
}

// Walks the frames of `f` one after another, restoring each into `sink` (or listing it): bytes
// after the last frame that do not start another are trailing garbage. `frames` receives what
// each frame was.
Status walk_frames(const Job& job, const std::string& name, FrameInput& f, const std::string& implied, bool listing,
                   RestoreSink& sink, FileResult& result, std::vector<FrameResult>& frames) {
    const TpzOptions& o = *job.options;
    std::vector<uint8_t> whole;
    for (;;) {
        Status s = fill(f, FRAME_HEADER_SIZE);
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
        if (peek.kind == FrameKind::bytes) {
            s = byte_frame(job, name, f, listing, sink, frame);
        } else {
            s = whole_frame(f, peek.frame_size, name, whole);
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
        if (o.remove_input && named_input && !out_path.empty()) remove_named_input(result, job, path, in_st);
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

const char* source_text(SourceFormat source) {
    switch (source) {
        case SourceFormat::pixmap: return "P6";
        case SourceFormat::png: return "PNG";
        case SourceFormat::file: return "file";
    }
    return "?";
}

// One line per frame: the first names the file, the others its frame's number too.
FileResult list_file(const Job& job, const std::string& path) {
    const TpzOptions& o = *job.options;
    FileResult result;
    const std::string name = display_name(path);
    struct stat in_st {};
    if (path != "-") {
        const Status checked = check_input(path, input_rules(o), in_st);
        if (!checked.ok) {
            fail(result, name, checked);
            return result;
        }
    } else if (refuse_terminal_input(result, job, path)) {
        return result;
    }
    FrameInput f;
    f.progress = &job.console->done;
    RestoreSink sink;  // discards: a bare byte archive does not say its size, so it is decoded
    std::vector<FrameResult> frames;
    Status s = open_input(f.in, path, path != "-" ? &in_st : nullptr);
    if (s.ok) s = walk_frames(job, name, f, "", true, sink, result, frames);
    close_input(f.in);
    if (!s.ok) {
        fail(result, name, s);
        return result;
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        const FrameResult& frame = frames[i];
        const FrameInfo& info = frame.info;
        std::string line = name + (i == 0 ? "" : " [frame " + std::to_string(i + 1) + "]") + ": ";
        uint32_t channels = 3;
        uint32_t depth = 8;
        if (!frame_picture_kind(info.records, channels, depth)) channels = 3, depth = 8;  // read_frame checked it
        if (frame.image) {
            const std::string source = channels == 3 && depth == 8
                                           ? std::string(source_text(info.source))
                                           : source_name(info.source) + ", " + picture_kind_text(channels, depth);
            line += std::string("image") + (o.raw ? "" : " (" + source + ")") + " " +
                    std::to_string(frame.picture.width) + "x" + std::to_string(frame.picture.height) + ", tiles " +
                    std::to_string(frame.picture.tile_width) + "x" + std::to_string(frame.picture.tile_height) + ", ";
        } else if (info.source != SourceFormat::file) {
            line += "bytes (" + source_name(info.source) + " kept as it is), ";
        } else {
            line += "bytes, ";
        }
        const uint64_t original = o.raw && !frame.image ? frame.restored : info.original_size;
        line += std::to_string(original) + " -> " + std::to_string(frame.stored) + " bytes";
        line += frame.stored > 0 ? format(", ratio %.3f", static_cast<double>(original) / static_cast<double>(frame.stored))
                                 : ", ratio -";
        const uint64_t pixels = static_cast<uint64_t>(frame.picture.width) * static_cast<uint64_t>(frame.picture.height);
        if (frame.image && pixels > 0)
            line += format(", %.3f bpp", 8.0 * static_cast<double>(frame.stored) / static_cast<double>(pixels));
        const std::string kept = describe_records(info.records);
        if (!kept.empty()) line += ", " + kept;
        result.out += line + "\n";
    }
    return result;
}

// -r: the regular files under `folder` in name order, without following symbolic links.
// Compressing takes those without the suffix; restoring, testing and listing those with it.
void collect_files(const std::string& folder, const TpzOptions& o, std::vector<std::string>& files, bool& failed) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        std::fprintf(stderr, "tpz: %s: %s\n", folder.c_str(), std::strerror(errno));
        failed = true;
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    for (const std::string& name : names) {
        const std::string path = prefix + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;  // gone since it was listed
        if (S_ISDIR(st.st_mode)) collect_files(path, o, files, failed);
        else if (S_ISREG(st.st_mode) && ends_with(name, o.suffix) != (o.mode == TpzMode::compress))
            files.push_back(path);
    }
}

// The file list with each named folder (not a link to one) replaced by the files under it.
std::vector<std::string> expand_folders(const TpzOptions& o, bool& failed) {
    std::vector<std::string> files;
    for (const std::string& f : o.files) {
        struct stat st {};
        if (f != "-" && lstat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) collect_files(f, o, files, failed);
        else files.push_back(f);
    }
    return files;
}

FileResult process_file(const Job& job, const std::string& path) {
    switch (job.options->mode) {
        case TpzMode::compress: return compress_file(job, path);
        case TpzMode::decompress:
        case TpzMode::test: return restore_file(job, path);
        case TpzMode::list: return list_file(job, path);
    }
    return FileResult{};
}

// One file, where a failed allocation anywhere in its work (a std::bad_alloc from a container)
// is a failure of that file like any other: its temporary output is removed, and the run goes
// on with the other files.
FileResult process(const Job& job, const std::string& path) {
    try {
        return process_file(job, path);
    } catch (const std::bad_alloc&) {
        abandon_thread_outputs();
        FileResult result;
        fail(result, display_name(path), allocation_failure());
        return result;
    }
}

}  // namespace

int tpz_run(int argc, char** argv) {
    TpzOptions options;
    std::string error;
    if (!parse_tpz_options(argc, argv, options, error)) {
        std::fprintf(stderr, "tpz: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(tpz_help_text(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("tpz %s (tilepress)\n", TPZ_VERSION);
        return 0;
    }
    if (options.files.empty()) options.files.push_back("-");
    bool walk_failed = false;
    if (options.recursive) options.files = expand_folders(options, walk_failed);
    if (std::count(options.files.begin(), options.files.end(), "-") > 1) {
        std::fputs("tpz: standard input named more than once\n", stderr);
        return 2;
    }
    install_signal_handlers();

    Console console;
    console.start = Clock::now();
    console.progress_enabled = isatty(STDERR_FILENO) && !options.quiet;
    uint64_t known = 0;
    bool all_known = true;
    for (const std::string& f : options.files) {
        struct stat st {};
        if (f != "-" && stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) known += static_cast<uint64_t>(st.st_size);
        else all_known = false;
    }
    console.total = all_known ? known : 0;
    console.label = options.files.size() == 1 ? display_name(options.files[0])
                                              : std::to_string(options.files.size()) + " files";
    g_console = &console;
    set_signal_hook(clear_progress_for_signal);

    // Several files run side by side, each with its share of the threads; everything that goes
    // to standard output comes from one file at a time.
    // 0 is the CPUs this process may use (affinity, cgroup quota); more is capped to them.
    const unsigned threads = tilepress::detail::resolve_thread_count(options.threads);
    const bool to_stdout = options.to_stdout || (options.files.size() == 1 && options.files[0] == "-");
    unsigned workers = to_stdout ? 1u : std::min<unsigned>(threads, static_cast<unsigned>(options.files.size()));
    workers = std::max(1u, workers);
    Job job;
    job.options = &options;
    job.codec.threads = std::max(1u, threads / workers);
    job.codec.effort = options.effort;
    job.console = &console;

    std::vector<FileResult> results(options.files.size());
    std::vector<bool> finished(options.files.size(), false);
    size_t next_to_print = 0;
    bool any_failed = walk_failed;
    bool any_warned = false;
    std::atomic<size_t> next_file{0};
    std::condition_variable progress_wake;
    bool all_done = false;

    auto publish = [&](size_t index, FileResult result) {
        std::lock_guard<std::mutex> hold(console.lock);
        results[index] = std::move(result);
        finished[index] = true;
        while (next_to_print < results.size() && finished[next_to_print]) {
            FileResult& r = results[next_to_print];
            if (!r.out.empty() || !r.err.empty()) clear_progress_locked(console);
            if (!r.out.empty()) {
                std::fputs(r.out.c_str(), stdout);
                std::fflush(stdout);
            }
            if (!r.err.empty()) std::fputs(r.err.c_str(), stderr);
            any_failed |= !r.ok;
            any_warned |= r.warned;
            r = FileResult{};
            ++next_to_print;
        }
    };
    auto work = [&]() {
        for (;;) {
            const size_t index = next_file.fetch_add(1);
            if (index >= options.files.size()) return;
            publish(index, process(job, options.files[index]));
        }
    };
    tilepress::detail::WorkerThreads progress;
    if (console.progress_enabled) {
        try {
            tilepress::detail::start_worker(progress, [&]() {
            std::unique_lock<std::mutex> hold(console.lock);
            if (progress_wake.wait_for(hold, PROGRESS_DELAY, [&] { return all_done; })) return;
            while (!all_done) {
                print_progress_locked(console);
                progress_wake.wait_for(hold, PROGRESS_PERIOD, [&] { return all_done; });
            }
            });
        } catch (const std::system_error&) {  // no progress line rather than no work
        } catch (const std::bad_alloc&) {
        }
    }
    // The caller is worker 0; workers that cannot be started leave their files to the others.
    tilepress::detail::WorkerThreads pool;
    auto file_worker = [&](unsigned) { work(); };
    try {
        tilepress::detail::start_workers(pool, workers - 1, file_worker);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    work();
    tilepress::detail::join_workers(pool);
    {
        std::lock_guard<std::mutex> hold(console.lock);
        all_done = true;
        clear_progress_locked(console);
    }
    progress_wake.notify_all();
    tilepress::detail::join_workers(progress);
    g_console = nullptr;
    std::fflush(stdout);
    if (std::ferror(stdout)) {
        std::fputs("tpz: (stdout): write error\n", stderr);
        return 1;
    }
    return any_failed ? 1 : any_warned ? 2 : 0;
}

}  // namespace tilepress::detail
