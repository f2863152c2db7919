// Output files that a failed operation can take back: the file is opened "wb" and remembers
// which file it created, so that an incomplete output is removed while a device or the target of
// a symbolic link named by the path is never touched.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tilepress/tilepress.h"

namespace tilepress::detail {

using ::tilepress::BytePiece;

struct OutputFile {
    std::FILE* file = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
    bool regular = false;  // what was opened is a plain file

    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // closes without a check when still open
};

// Opens (creates or truncates) `path` for writing; false when it cannot be opened.
[[nodiscard]] bool output_open(OutputFile& output, const std::string& path);

// Closes the file; false when the close (the flush of the last buffered bytes) fails.
[[nodiscard]] bool output_close(OutputFile& output);

// After a failure: closes the file if it is still open, then removes `path` if it still names,
// without following a link, the plain file that output_open created.
void output_discard(OutputFile& output, const std::string& path);

// Writes the `count` pieces in order to the file descriptor, gathered into as few system calls as
// it takes; false (errno set) when a write fails.
[[nodiscard]] bool write_pieces(int fd, const BytePiece* pieces, size_t count);

// True when both paths exist and name the same file (the same path, a hard or a symbolic link).
[[nodiscard]] bool same_existing_file(const std::string& a, const std::string& b);

}  // namespace tilepress::detail
