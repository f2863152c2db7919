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
// With `expected`, as open_input.
[[nodiscard]] Status read_input(const std::string& path, std::vector<uint8_t>& data, std::atomic<uint64_t>* progress,
                                const struct stat* expected = nullptr);

// What a named input may be, beyond a regular file of the caller's choosing (gzip's rules).
struct InputRules {
    bool follow_links = false;  // a symbolic link is read through (-f, -c, -t, -l)
    bool any_kind = false;      // a device, fifo or socket is read (-f, -c, -o, -t, -l)
    bool set_id = false;        // a set-user-ID or set-group-ID file is read (-f, -c, or restoring)
    bool hard_links = true;     // a file with other names is taken (all but --rm without -f)
};

// Checks a named input before anything is opened or created for it. On success `st` is the
// status of what will be read (a link's target). Refusals: a symbolic link not to be followed
// (a failure), a folder, a device, fifo or socket, a set-id file, and a file with other hard
// links that --rm would take a name from (warnings, as gzip skips them).
[[nodiscard]] Status check_input(const std::string& path, const InputRules& rules, struct stat& st);

// After a complete output, removes the named input when the name still is the regular file
// that was read (`read`: same device and inode): a symbolic link (read through with -f) goes
// itself, never its target. Anything else is kept, with `kept` set to the reason.
[[nodiscard]] Status remove_input(const std::string& path, const struct stat& read, std::string& kept);

// An input read in steps: a file, or bytes in memory read as a regular file of them.
struct Input {
    std::string path;
    int fd = -1;
    uint64_t size = 0;  // the size of a regular file; 0 when unknown
    const uint8_t* memory = nullptr;  // the bytes of an input in memory (fd is then -1)
    size_t memory_read = 0;           // how many of them have been read
};

// An input of `size` bytes in memory, which must stay there until it is closed; `name` names
// it in messages.
void open_memory_input(Input& in, const uint8_t* data, size_t size, const std::string& name);

// Opens a file, or standard input for "-". With `expected` (check_input's status) the opened
// file must be that same file (device and inode), or nothing is read.
[[nodiscard]] Status open_input(Input& in, const std::string& path, const struct stat* expected = nullptr);

// Appends `want` more bytes to `data`, fewer only where the input ends.
[[nodiscard]] Status read_more(Input& in, std::vector<uint8_t>& data, size_t want, std::atomic<uint64_t>* progress);

void close_input(Input& in);

// Asks for transparent huge pages for a large buffer that is about to be filled.
void advise_huge_pages(uint8_t* data, size_t size);

// Reserves `size` bytes for a buffer that will be filled once from start to end (with
// transparent huge pages advised for a large one).
void reserve_large(std::vector<uint8_t>& buffer, size_t size);

// An output being written: standard output directly, a named output always to a temporary file
// in the destination's folder, renamed into place by finish_output.
struct Output {
    std::string path;       // the final name; empty for standard output
    std::string temp_path;  // the temporary file; empty when writing directly
    int fd = -1;
    bool force = false;     // replace an existing file of the final name
    int slot = -1;          // where the temporary name is registered for the signal handlers
    bool special_bits_dropped = false;  // set by finish_output: set-id and sticky bits not given
    bool made_file = false;  // set by finish_output: a regular file of tpz's own now has the name
};

// Opens `path` ("" for standard output). A name that exists, of any kind, is refused without
// `force` ("'<path>' already exists; use -f to overwrite\n"); with `force` a regular file or a
// symbolic link is replaced (the link itself, never its target) while a device, fifo or socket
// is refused and never opened (standard output is the way into one). A file that is `input`
// itself, also through links, is refused ("'<path>' is both the input and the output\n");
// `input` may be null. No file is ever created in /dev.
[[nodiscard]] Status open_output(Output& out, const std::string& path, bool force, const struct stat* input);

// Writes all `size` bytes; a failure is the system's report for the final name.
[[nodiscard]] Status write_output(Output& out, const uint8_t* data, size_t size);

// Writes the pieces in order, gathered; a failure is the system's report for the final name.
[[nodiscard]] Status write_output_pieces(Output& out, const BytePiece* pieces, size_t count);

// Reads up to `size` bytes at `at`, fewer only where the input ends; `got` says how many.
[[nodiscard]] Status read_input_into(Input& in, uint8_t* at, size_t size, size_t& got);

// Gives the output the input's owner and group where the process may (as root; the group when
// the user is in it), its mode bits and its times (when `input` is not null), closes it and
// renames it into place. The set-user-ID, set-group-ID and sticky bits are given only when the
// output's owner and group are the input's; otherwise they are dropped and
// `special_bits_dropped` is set. On failure the temporary file is removed.
[[nodiscard]] Status finish_output(Output& out, const struct stat* input);

// Removes the temporary file of an output that will not be finished.
void abandon_output(Output& out);

// Closes and removes every temporary file that the calling thread opened and has not finished
// or abandoned: the way out when an allocation fails (std::bad_alloc) in the middle of a file.
void abandon_thread_outputs();

// Installs the handlers that remove every registered temporary file on SIGINT, SIGTERM, SIGHUP
// and SIGQUIT before the process ends by the same signal, and ignores SIGXFSZ so that a write
// past the file-size limit fails like any other write.
void install_signal_handlers();

// Called from the signal handlers before the temporary files are removed (clears the progress
// line); must be async-signal-safe.
void set_signal_hook(void (*hook)());

}  // namespace tilepress::detail
