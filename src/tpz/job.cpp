// The console of a tpz run and the helpers that word each file's messages.
#include "tpz/job.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "tpz/tpz_status.hpp"

namespace tilepress::detail {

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
    if (is_tpz_warning(tpz_code(error))) result.warned = true;  // skipped, as gzip skips it
    else result.ok = false;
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
    rules.hard_links = o.force || !o.remove_input || o.mode == TpzMode::list;
    return rules;
}

// --rm once the output, a regular file that tpz made, is complete: only the regular file that
// was read goes.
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

std::string format(const char* pattern, double a, double b, double c) {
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

const char* source_text(SourceFormat source) {
    switch (source) {
        case SourceFormat::pixmap: return "P6";
        case SourceFormat::png: return "PNG";
        case SourceFormat::file: return "file";
    }
    return "?";
}

}  // namespace tilepress::detail
