// tpz's file handling: whole inputs, outputs that appear only when complete, and cleanup on
// signals.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tilepress/tilepress.h"

namespace tilepress::detail {

// Reads a whole file (or standard input for "-"), adding each chunk's size to `progress`.
[[nodiscard]] Status read_input(const std::string& path, std::vector<uint8_t>& data, std::atomic<uint64_t>* progress);

// An input read in steps.
struct Input {
    std::string path;
    int fd = -1;
    uint64_t size = 0;  // the size of a regular file; 0 when unknown
};

// Opens a file, or standard input for "-".
[[nodiscard]] Status open_input(Input& in, const std::string& path);

// Appends `want` more bytes to `data`, fewer only where the input ends.
[[nodiscard]] Status read_more(Input& in, std::vector<uint8_t>& data, size_t want, std::atomic<uint64_t>* progress);

void close_input(Input& in);

// Asks for transparent huge pages for a large buffer that is about to be filled.
void advise_huge_pages(uint8_t* data, size_t size);

// Reserves `size` bytes for a buffer that will be filled once from start to end (with
// transparent huge pages advised for a large one).
void reserve_large(std::vector<uint8_t>& buffer, size_t size);

// An output being written. A regular file goes to a temporary file in the destination's folder
// and is renamed into place by finish_output; standard output and other kinds of file (a device,
// a pipe) are written directly.
struct Output {
    std::string path;       // the final name; empty for standard output
    std::string temp_path;  // the temporary file; empty when writing directly
    int fd = -1;
    bool force = false;     // replace an existing file of the final name
    int slot = -1;          // where the temporary name is registered for the signal handlers
};

// Opens `path` ("" for standard output). An existing file is refused without `force`
// ("'<path>' already exists; use -f to overwrite\n"), and so is a file that is `input` itself,
// also through links ("'<path>' is both the input and the output\n"); `input` may be null.
[[nodiscard]] Status open_output(Output& out, const std::string& path, bool force, const struct stat* input);

// Writes all `size` bytes; a failure is the system's report for the final name.
[[nodiscard]] Status write_output(Output& out, const uint8_t* data, size_t size);

// Writes the pieces in order, gathered; a failure is the system's report for the final name.
[[nodiscard]] Status write_output_pieces(Output& out, const BytePiece* pieces, size_t count);

// Reads up to `size` bytes at `at`, fewer only where the input ends; `got` says how many.
[[nodiscard]] Status read_input_into(Input& in, uint8_t* at, size_t size, size_t& got);

// Gives the output the input's mode bits and times (when `input` is not null), closes it and
// renames it into place. On failure the temporary file is removed.
[[nodiscard]] Status finish_output(Output& out, const struct stat* input);

// Removes the temporary file of an output that will not be finished.
void abandon_output(Output& out);

// Installs the handlers that remove every registered temporary file on SIGINT, SIGTERM, SIGHUP
// and SIGQUIT before the process ends by the same signal, and ignores SIGXFSZ so that a write
// past the file-size limit fails like any other write.
void install_signal_handlers();

// Called from the signal handlers before the temporary files are removed (clears the progress
// line); must be async-signal-safe.
void set_signal_hook(void (*hook)());

}  // namespace tilepress::detail
