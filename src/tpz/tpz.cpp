// The tpz pipeline: per file, read it whole, compress or restore through the library, write the
// result to a temporary file and rename it into place; several files on several workers, their
// messages printed in the order of the files.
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
#include <new>
#include <thread>

#include "status.hpp"
#include "thread_count.hpp"
#include "tilepress/frame.h"
#include "tpz/files.hpp"
#include "tpz/options.hpp"
#include "tpz/pixmap.hpp"
#include "tpz/png_io.hpp"
#include "tpz/tpz_status.hpp"

namespace tilepress::detail {

namespace {

constexpr const char* TPZ_VERSION = "0.1.0";
// Byte mode is coded in pieces of whole 50000-byte blocks: the pieces' archives put together
// are the whole file's archive, and progress can advance between pieces.
constexpr size_t BYTE_PIECE = 160 * 50000;
constexpr size_t SNIFF_BYTES = 8;  // enough for the PNG signature and "P6"
constexpr auto PROGRESS_DELAY = std::chrono::milliseconds(500);
constexpr auto PROGRESS_PERIOD = std::chrono::milliseconds(200);

using Clock = std::chrono::steady_clock;

// ---- progress line and ordered messages ----------------------------------------------------

struct Console {
    std::mutex lock;
    bool progress_enabled = false;
    bool progress_shown = false;
    std::atomic<uint64_t> done{0};  // input bytes read plus input bytes coded
    uint64_t total = 0;             // twice the known input bytes; 0 when unknown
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
    const double done_mb = static_cast<double>(console.done.load()) / 2e6;
    const double rate = seconds > 0 ? done_mb / seconds : 0;
    if (console.total > 0)
        std::fprintf(stderr, "\rtpz: %s: %.1f of %.1f MB, %.0f MB/s\033[K", console.label.c_str(), done_mb,
                     static_cast<double>(console.total) / 2e6, rate);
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

// "<in> -> <out> bytes, <archive as a share of the original>, <time>, <MB/s of the plain side>".
std::string summary(uint64_t in, uint64_t out, double seconds, uint64_t plain, bool restoring) {
    const uint64_t original = restoring ? out : in;
    const uint64_t packed = restoring ? in : out;
    const double percent = original > 0 ? 100.0 * static_cast<double>(packed) / static_cast<double>(original) : 0.0;
    const double rate = seconds > 0 ? static_cast<double>(plain) / 1e6 / seconds : 0.0;
    return std::to_string(in) + " -> " + std::to_string(out) + " bytes, " + format("%.2f%%", percent) + ", " +
           format("%.3f s, %.1f MB/s", seconds, rate);
}

// Writes the parts of an output in order and completes it; abandons it on the first failure.
Status write_parts(Output& out, const std::vector<std::pair<const uint8_t*, size_t>>& parts, const struct stat* input) {
    for (const auto& [data, size] : parts) {
        const Status s = write_output(out, data, size);
        if (!s.ok) {
            abandon_output(out);
            return s;
        }
    }
    return finish_output(out, input);
}

// A content checksum computed on a thread of its own while the caller codes or writes, so that
// it adds nothing to the time when there are cores to spare; on the caller's thread otherwise.
struct ChecksumTask {
    std::thread thread;
    uint64_t value = 0;
};

template <class Sum>
void start_checksum(ChecksumTask& task, bool overlap, Sum sum) {
    if (overlap) task.thread = std::thread([&task, sum] { task.value = sum(); });
    else task.value = sum();
}

uint64_t finish_checksum(ChecksumTask& task) {
    if (task.thread.joinable()) task.thread.join();
    return task.value;
}

struct Coded {
    std::vector<uint8_t> head;     // the frame header and records (empty with --raw)
    std::vector<uint8_t> archive;
    std::string kept;              // for -v: what the frame holds, when it is not the plain case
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
        picture.view.samples = picture.png.samples.data();
        picture.view.width = picture.png.width;
        picture.view.height = picture.png.height;
        picture.view.channels = picture.png.channels;
        picture.view.depth = picture.png.depth;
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
    std::vector<uint8_t> piece;
    Status s;
    coded.archive.clear();
    coded.archive.reserve(input.size() + input.size() / 64 + 64);  // a stored block adds 5 bytes to 50000
    for (size_t at = 0; at < input.size() && s.ok; at += BYTE_PIECE) {
        const size_t n = std::min(BYTE_PIECE, input.size() - at);
        s = compress_bytes(input.data() + at, n, piece, job.codec);
        coded.archive.insert(coded.archive.end(), piece.begin(), piece.end());
    }
    info.content_checksum = finish_checksum(sum);
    coded.head.clear();
    if (!s.ok || o.raw) return s;
    return make_frame_header(info, coded.archive.data(), coded.archive.size(), coded.head);
}

// Compresses a picture's samples, or the whole input as bytes, into `coded`. A picture is
// kept only when its frame is smaller than the frame of the original file as bytes.
Status code_input(const Job& job, const std::string& name, const std::vector<uint8_t>& input, Coded& coded,
                  FileResult& result) {
    const TpzOptions& o = *job.options;
    Status s;
    InputPicture picture;
    const bool found = !o.force_bytes && find_picture(o, name, input, picture, s);
    if (!s.ok) return s;
    if (!found && o.raw_kind == RawKind::image) return status_error(ErrorCode::image_format, name);
    if (!found) {
        // Not a picture, or a PNG kept as it is (its source says so, so -l tells what it is).
        s = code_whole_bytes(job, input, o.raw ? SourceFormat::file : picture.source, coded);
        if (picture.source != SourceFormat::file) coded.kept = source_name(picture.source) + " kept as it is";
        job.console->done.fetch_add(input.size());
        return s;
    }
    const SampleView& view = picture.view;
    const bool rgb8 = view.channels == 3 && view.depth == 8;
    if (o.raw && !rgb8) {
        notice(result, job, name, "a raw image archive holds 8-bit RGB only: coded as bytes");
        s = code_whole_bytes(job, input, SourceFormat::file, coded);
        job.console->done.fetch_add(input.size());
        return s;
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
    // Never bigger: the original file as bytes when the picture's frame is not smaller (unless
    // --image asks for the picture, or --strip for the file without its metadata).
    if (o.raw_kind == RawKind::image || o.strip) return status_ok();
    Coded original;
    s = code_whole_bytes(job, input, picture.source, original);
    if (!s.ok) return s;
    const size_t as_picture = coded.head.size() + coded.archive.size();
    const size_t as_bytes = original.head.size() + original.archive.size();
    if (as_bytes <= as_picture) {
        original.kept = source_name(picture.source) + " kept as it is (coded picture " + std::to_string(as_picture) +
                        " bytes)";
        coded = std::move(original);
    }
    return status_ok();
}

// Codes the rest of `in` as bytes, a piece at a time in `piece` (which holds the first bytes),
// with the content checksum of each piece taken beside its coding.
Status code_bytes(const Job& job, Input& in, std::vector<uint8_t>& piece, Coded& coded, uint64_t& total) {
    const TpzOptions& o = *job.options;
    const bool overlap = job.codec.threads > 1 && !o.raw;
    BytesChecksum checksum;
    bytes_checksum_start(checksum);
    std::vector<uint8_t> part;
    // A regular file's archive is at most 5 bytes per 50000 larger than the file.
    if (in.size > 0) reserve_large(coded.archive, static_cast<size_t>(in.size + in.size / 8192 + 64));
    total = 0;
    Status s;
    for (;;) {
        s = read_more(in, piece, BYTE_PIECE - piece.size(), &job.console->done);
        if (!s.ok) return s;
        const size_t n = piece.size();
        ChecksumTask sum;
        start_checksum(sum, overlap, [&] {
            bytes_checksum_add(checksum, piece.data(), n);
            return uint64_t{0};
        });
        s = n > 0 ? compress_bytes(piece.data(), n, part, job.codec) : status_ok();
        finish_checksum(sum);
        if (!s.ok) return s;
        if (n > 0) coded.archive.insert(coded.archive.end(), part.begin(), part.end());
        total += n;
        job.console->done.fetch_add(n);
        if (n < BYTE_PIECE) break;
        piece.clear();
    }
    if (o.raw) return status_ok();
    FrameInfo info;
    info.kind = FrameKind::bytes;
    info.source = SourceFormat::file;
    info.original_size = total;
    info.content_checksum = bytes_checksum_value(checksum);
    return make_frame_header(info, coded.archive.data(), coded.archive.size(), coded.head);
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
    // The first bytes tell a picture, which is read whole; anything else is coded as bytes
    // piece by piece while it is read.
    Input in;
    std::vector<uint8_t> input;
    Coded coded;
    uint64_t input_size = 0;
    s = open_input(in, path, named_input ? &in_st : nullptr);
    if (s.ok) s = read_more(in, input, SNIFF_BYTES, &job.console->done);
    const bool maybe_picture = !o.force_bytes && (has_png_signature(input.data(), input.size()) ||
                                                   (input.size() >= 2 && input[0] == 'P' && input[1] >= '5' &&
                                                    input[1] <= '7'));
    if (s.ok && (maybe_picture || o.raw_kind == RawKind::image)) {
        s = read_more(in, input, SIZE_MAX, &job.console->done);
        if (s.ok) s = code_input(job, name, input, coded, result);
        input_size = input.size();
    } else if (s.ok) {
        s = code_bytes(job, in, input, coded, input_size);
    }
    close_input(in);
    if (!s.ok) {
        abandon_output(out);
        fail(result, name, s);
        return result;
    }
    s = write_parts(out, {{coded.head.data(), coded.head.size()}, {coded.archive.data(), coded.archive.size()}},
                    named_input ? &in_st : nullptr);
    if (!s.ok) {
        fail(result, s.code == ErrorCode::system_error ? name : out_path, s);
        return result;
    }
    note_special_bits(result, job, name, out);
    if (o.remove_input && named_input && !out_path.empty()) remove_named_input(result, job, path, in_st);
    if (o.verbose) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        result.err += "tpz: " + name + ": " +
                      summary(input_size, coded.head.size() + coded.archive.size(), seconds, input_size, false) +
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
                fail_suffix(result, name, TpzError::unknown_suffix, o.suffix);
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
    std::vector<uint8_t> input;
    s = read_input(path, input, &job.console->done, named_input ? &in_st : nullptr);
    FrameInfo info;
    const uint8_t* archive = input.data();
    size_t archive_size = input.size();
    bool image = o.raw_kind == RawKind::image;
    if (s.ok && !o.raw) {
        s = read_frame(input.data(), input.size(), info, name);
        archive = input.data() + info.archive_offset;
        archive_size = info.archive_size;
        image = info.kind == FrameKind::image;
    }
    // The output's format follows its name (or the source, from standard input to standard output).
    const bool pictured = image || info.source != SourceFormat::file;
    const bool as_png =
        !testing && pictured && (implied.empty() ? info.source == SourceFormat::png : ends_with_png(implied));
    const std::vector<uint8_t>* exact_header = nullptr;
    const std::vector<uint8_t>* trailing = nullptr;
    if (s.ok && image && !testing)
        sort_records(job, name, info.records, info.source, as_png, result, exact_header, trailing);
    // 8-bit RGB pictures decode in place behind their pixmap header; every other kind, and a
    // PNG with its own chunks, decodes to samples and is then written out.
    bool samples_path = image && !o.raw && needs_samples(info.records);
    DecodedPicture picture;
    SamplePicture samples;
    SampleView view;
    std::vector<uint8_t> bytes;
    if (s.ok && samples_path) {
        s = decompress_picture_layers(input.data(), info, samples, name, job.codec);
        view.samples = samples.samples.data();
        view.width = samples.width;
        view.height = samples.height;
        view.channels = samples.channels;
        view.depth = samples.depth;
    } else if (s.ok && image) {
        const bool pixmap_out = !testing && !as_png;
        s = decode_into(job, name, archive, archive_size,
                        pixmap_out && exact_header != nullptr ? *exact_header : std::vector<uint8_t>(),
                        pixmap_out && exact_header == nullptr, picture);
        view.samples = picture.pixels();
        view.width = picture.width;
        view.height = picture.height;
    } else if (s.ok) {
        s = decompress_bytes(archive, archive_size, bytes, name, job.codec);
    }
    if (s.ok && !image && !o.raw && bytes.size() != info.original_size)
        s = status_error(ErrorCode::checksum_mismatch, name);
    // The checksum runs beside the writing only when the output is a temporary file, which a
    // mismatch still removes; a direct output (standard output, a device) waits for it.
    ChecksumTask sum;
    if (s.ok && !o.raw) {
        const bool overlap = job.codec.threads > 1 && !testing && !out.temp_path.empty() && !samples_path;
        if (image)
            start_checksum(sum, overlap, [&] { return content_checksum_samples(view, info.records); });
        else
            start_checksum(sum, overlap, [&] { return content_checksum_bytes(bytes.data(), bytes.size()); });
        if (!sum.thread.joinable() && sum.value != info.content_checksum)
            s = status_error(ErrorCode::checksum_mismatch, name);
    }
    // A PNG or pixmap kept as it was, asked for in the other format: its picture, converted.
    InputPicture kept;
    if (s.ok && !image && !testing && info.source != SourceFormat::file && as_png != (info.source == SourceFormat::png)) {
        Status found;
        if (find_picture(o, name, bytes, kept, found)) {
            sort_records(job, name, kept.records, kept.source, as_png, result, exact_header, trailing);
            image = true;
            samples_path = true;
            view = kept.view;
            exact_header = nullptr;
        } else {
            notice(result, job, name, "restored as it was kept: " + source_name(info.source));
        }
    }
    std::vector<uint8_t> file;
    if (s.ok && !testing && image && (as_png || samples_path))
        s = picture_file(view, kept.view.samples != nullptr ? kept.records : info.records, as_png, exact_header,
                         trailing, file, name);
    size_t written = 0;
    if (s.ok && !testing) {
        std::vector<std::pair<const uint8_t*, size_t>> parts;
        if (!image) parts = {{bytes.data(), bytes.size()}};
        else if (as_png || samples_path) parts = {{file.data(), file.size()}};
        else parts = {{picture.buffer.get(), picture.header.size() + picture.pixel_bytes}};
        if (image && !as_png && !samples_path && trailing != nullptr) parts.push_back({trailing->data(), trailing->size()});
        for (const auto& [data, size] : parts) {
            if (s.ok) s = write_output(out, data, size);
            written += size;
        }
    }
    if (sum.thread.joinable() && finish_checksum(sum) != info.content_checksum && s.ok)
        s = status_error(ErrorCode::checksum_mismatch, name);
    if (!s.ok) {
        if (!testing) abandon_output(out);
        result.err.clear();  // a notice about an output that is not kept says nothing
        fail(result, name, s);
        return result;
    }
    job.console->done.fetch_add(input.size());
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
        const uint64_t plain = samples_path ? samples.samples.size() : image ? picture.pixel_bytes : bytes.size();
        if (testing)
            result.err += "tpz: " + name + ": ok, " + format("%.3f s, %.1f MB/s", seconds,
                                                              seconds > 0 ? static_cast<double>(plain) / 1e6 / seconds : 0) + "\n";
        else
            result.err += "tpz: " + name + ": " + summary(input.size(), written, seconds, plain, true) + "\n";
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
    std::vector<uint8_t> input;
    Status s = read_input(path, input, &job.console->done, path != "-" ? &in_st : nullptr);
    FrameInfo info;
    const uint8_t* archive = input.data();
    size_t archive_size = input.size();
    bool image = o.raw_kind == RawKind::image;
    uint64_t original = 0;
    if (s.ok && !o.raw) {
        s = read_frame(input.data(), input.size(), info, name);
        archive = input.data() + info.archive_offset;
        archive_size = info.archive_size;
        image = info.kind == FrameKind::image;
        original = info.original_size;
    }
    ImageInfo picture;
    if (s.ok && image) {
        s = image_info(archive, archive_size, picture, name);
        if (o.raw) original = 3 * static_cast<uint64_t>(picture.width) * static_cast<uint64_t>(picture.height);
    } else if (s.ok && o.raw) {
        std::vector<uint8_t> bytes;  // a bare byte archive does not say its size: decode it
        s = decompress_bytes(archive, archive_size, bytes, name, job.codec);
        original = bytes.size();
    }
    if (!s.ok) {
        fail(result, name, s);
        return result;
    }
    job.console->done.fetch_add(2 * input.size());
    const uint64_t stored = input.size();
    std::string line = name + ": ";
    uint32_t channels = 3;
    uint32_t depth = 8;
    if (!frame_picture_kind(info.records, channels, depth)) channels = 3, depth = 8;  // read_frame checked it
    const bool rgb8 = channels == 3 && depth == 8;
    if (image) {
        const std::string source = rgb8 ? source_text(info.source) : source_name(info.source) + ", " +
                                                                        picture_kind_text(channels, depth);
        line += std::string("image") + (o.raw ? "" : " (" + source + ")") + " " +
                std::to_string(picture.width) + "x" + std::to_string(picture.height) + ", tiles " +
                std::to_string(picture.tile_width) + "x" + std::to_string(picture.tile_height) + ", ";
    } else if (info.source != SourceFormat::file) {
        line += "bytes (" + source_name(info.source) + " kept as it is), ";
    } else {
        line += "bytes, ";
    }
    line += std::to_string(original) + " -> " + std::to_string(stored) + " bytes";
    line += stored > 0 ? format(", ratio %.3f", static_cast<double>(original) / static_cast<double>(stored)) : ", ratio -";
    const uint64_t pixels = static_cast<uint64_t>(picture.width) * static_cast<uint64_t>(picture.height);
    if (image && pixels > 0) line += format(", %.3f bpp", 8.0 * static_cast<double>(stored) / static_cast<double>(pixels));
    const std::string kept = describe_records(info.records);
    if (!kept.empty()) line += ", " + kept;
    result.out += line + "\n";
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

FileResult process(const Job& job, const std::string& path) {
    switch (job.options->mode) {
        case TpzMode::compress: return compress_file(job, path);
        case TpzMode::decompress:
        case TpzMode::test: return restore_file(job, path);
        case TpzMode::list: return list_file(job, path);
    }
    return FileResult{};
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
    console.total = all_known ? 2 * known : 0;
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
    std::thread progress;
    if (console.progress_enabled) {
        progress = std::thread([&]() {
            std::unique_lock<std::mutex> hold(console.lock);
            if (progress_wake.wait_for(hold, PROGRESS_DELAY, [&] { return all_done; })) return;
            while (!all_done) {
                print_progress_locked(console);
                progress_wake.wait_for(hold, PROGRESS_PERIOD, [&] { return all_done; });
            }
        });
    }
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < workers; ++i) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    {
        std::lock_guard<std::mutex> hold(console.lock);
        all_done = true;
        clear_progress_locked(console);
    }
    progress_wake.notify_all();
    if (progress.joinable()) progress.join();
    g_console = nullptr;
    std::fflush(stdout);
    if (std::ferror(stdout)) {
        std::fputs("tpz: (stdout): write error\n", stderr);
        return 1;
    }
    return any_failed ? 1 : any_warned ? 2 : 0;
}

}  // namespace tilepress::detail
