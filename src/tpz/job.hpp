// What every file of a tpz run shares: its options, the console (progress line, ordered
// messages), the result of one file and the helpers that fill it in.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "common/status.hpp"
#include "common/workers.hpp"
#include "frame/frame_stream.hpp"
#include "tilepress/frame.h"
#include "tpz/files.hpp"
#include "tpz/options.hpp"
#include "tpz/tpz_status.hpp"

namespace tilepress::detail {

using Clock = std::chrono::steady_clock;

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

// The run's console, for the signal handler that clears the progress line.
extern Console* g_console;

void clear_progress_for_signal();
void clear_progress_locked(Console& console);
void print_progress_locked(Console& console);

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

std::string display_name(const std::string& path);

bool ends_with(const std::string& text, const std::string& end);

bool ends_with_png(const std::string& name);

void fail(FileResult& result, const std::string& name, const Status& s);

void notice(FileResult& result, const Job& job, const std::string& name, const std::string& text);

// The suffix refusals name the suffix in use.
void fail_suffix(FileResult& result, const std::string& name, TpzError error, const std::string& suffix);

// What a named input may be: gzip's rules, with -c, -o, -t and -l (whose outputs are not named
// after the input, and which never remove it) reading what a plain run skips.
InputRules input_rules(const TpzOptions& o);

// --rm once the output, a regular file that tpz made, is complete: only the regular file that
// was read goes.
void remove_named_input(FileResult& result, const Job& job, const std::string& path, const struct stat& read);

void note_special_bits(FileResult& result, const Job& job, const std::string& name, const Output& out);

// Compressed data is not read from a terminal without -f.
bool refuse_terminal_input(FileResult& result, const Job& job, const std::string& path);

std::string format(const char* pattern, double a, double b = 0, double c = 0);

// "<in> -> <out> bytes, ratio <original / compressed>[, <bpp> bpp], <time>, <MB/s of the plain
// side>": the ratio and bits per pixel that -l shows, against the file as given.
std::string summary(uint64_t in, uint64_t out, double seconds, uint64_t plain, bool restoring, uint64_t pixels);

std::string source_name(SourceFormat source);

const char* kind_text(uint32_t channels);

std::string picture_kind_text(uint32_t channels, uint32_t depth);

const char* source_text(SourceFormat source);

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

inline uint64_t finish_checksum(ChecksumTask& task) {
    tilepress::detail::join_workers(task.thread);
    return task.value;
}

// What compress_input did: bytes read and written, for -v what the frame keeps and the pixels.
struct CompressedInput {
    uint64_t input_size = 0;
    uint64_t output_size = 0;
    std::string kept;
    uint64_t pixels = 0;
};

// Compresses what `in` holds (opened, nothing read yet) as tpz compresses a file, the frame
// going to `sink` as it is made: tpz's files, and the Python package's compress_file, whose
// frames are so tpz's to the byte.
[[nodiscard]] Status compress_input(const Job& job, const std::string& name, Input& in, const FrameSink& sink,
                                    FileResult& result, CompressedInput& done);

FileResult compress_file(const Job& job, const std::string& path);
FileResult restore_file(const Job& job, const std::string& path);
FileResult list_file(const Job& job, const std::string& path);

}  // namespace tilepress::detail
