// Output files that a failed operation removes again (see output_file.hpp).
#include "common/output_file.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tilepress::detail {

OutputFile::~OutputFile() {
    if (file != nullptr) std::fclose(file);
}

bool output_open(OutputFile& output, const std::string& path) {
    // Any kind of file the name leads to is written, as a shell redirection would: a named pipe
    // with a reader (or /dev/stdout in a pipeline) takes the data; only a regular file that this
    // open made is ever removed again.
    output.file = std::fopen(path.c_str(), "wb");
    if (output.file == nullptr) return false;
    struct stat info {};
    output.regular = fstat(fileno(output.file), &info) == 0 && S_ISREG(info.st_mode);
    output.device = info.st_dev;
    output.inode = info.st_ino;
    return true;
}

bool output_close(OutputFile& output) {
    std::FILE* f = output.file;
    output.file = nullptr;
    return f == nullptr || std::fclose(f) == 0;
}

void output_discard(OutputFile& output, const std::string& path) {
    const bool was_opened = output.file != nullptr || output.regular;
    (void)output_close(output);
    if (!was_opened || !output.regular) return;
    // lstat: a symbolic link in the path's place is not followed, so its target stays.
    struct stat now {};
    if (lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return;
    if (now.st_dev != output.device || now.st_ino != output.inode) return;
    (void)unlink(path.c_str());
    output.regular = false;
}

bool write_pieces(int fd, const BytePiece* pieces, size_t count) {
    constexpr size_t MAX_GATHER = 64;
    iovec list[MAX_GATHER];
    while (count > 0) {
        size_t n = 0;
        for (; n < count && n < MAX_GATHER; ++n) list[n] = iovec{const_cast<uint8_t*>(pieces[n].data), pieces[n].size};
        pieces += n;
        count -= n;
        iovec* next = list;
        size_t left = n;
        while (left > 0) {
            if (next->iov_len == 0) {
                ++next;
                --left;
                continue;
            }
            // At most 256 KB a call: single writes of 2 MiB and more go into the page cache far
            // more slowly (measured on ext4: restoring 1.2 GB in 2 MiB writes spent 2.5 s in the
            // kernel, in 256 KB writes 0.4 s).
            iovec capped[MAX_GATHER];
            size_t k = 0;
            size_t total = 0;
            for (; k < left && total < (size_t{256} << 10); ++k) {
                capped[k] = next[k];
                const size_t room = (size_t{256} << 10) - total;
                if (capped[k].iov_len > room) capped[k].iov_len = room;
                total += capped[k].iov_len;
            }
            const ssize_t r = writev(fd, capped, static_cast<int>(k));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            // Step over what was written, which may end inside an entry.
            auto written = static_cast<size_t>(r);
            while (left > 0 && written >= next->iov_len) {
                written -= next->iov_len;
                ++next;
                --left;
            }
            if (left > 0) {
                next->iov_base = static_cast<uint8_t*>(next->iov_base) + written;
                next->iov_len -= written;
            }
        }
    }
    return true;
}

bool same_existing_file(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace tilepress::detail
