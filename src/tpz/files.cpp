// Whole-file reads, complete-or-nothing outputs (temporary file, then rename) and the signal
// handlers that remove temporary files.
#include "tpz/files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "common/output_file.hpp"
#include "common/status.hpp"
#include "tpz/tpz_status.hpp"

namespace tilepress::detail {

namespace {

constexpr size_t READ_CHUNK = size_t{1} << 20;
constexpr int MAX_TEMP_FILES = 256;  // outputs open at once (one per worker)

// Temporary names the signal handlers may remove: fixed storage, so the handlers only read
// memory that stays valid, and a flag per slot.
char g_temp_names[MAX_TEMP_FILES][PATH_MAX];
std::atomic<bool> g_temp_used[MAX_TEMP_FILES];
// The descriptor and the thread of each registered temporary file, for the files a thread
// abandons when an allocation fails in the middle of its work.
int g_temp_fd[MAX_TEMP_FILES];
pthread_t g_temp_owner[MAX_TEMP_FILES];
std::atomic<void (*)()> g_signal_hook{nullptr};
mode_t g_umask = 022;

int register_temp(const std::string& path, int fd) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < MAX_TEMP_FILES; ++i) {
        bool expected = false;
        if (!g_temp_used[i].load() && g_temp_used[i].compare_exchange_strong(expected, true)) {
            // Marked used before the name is written: a handler may unlink a stale name here,
            // which is the name of an earlier temporary file that no longer exists.
            std::memcpy(g_temp_names[i], path.c_str(), path.size() + 1);
            g_temp_fd[i] = fd;
            g_temp_owner[i] = pthread_self();
            return i;
        }
    }
    return -1;
}

void unregister_temp(int slot) {
    if (slot >= 0) g_temp_used[slot].store(false);
}

void on_signal(int sig) {
    void (*hook)() = g_signal_hook.load();
    if (hook != nullptr) hook();
    for (int i = 0; i < MAX_TEMP_FILES; ++i)
        if (g_temp_used[i].load()) unlink(g_temp_names[i]);
    signal(sig, SIG_DFL);
    raise(sig);
}

std::string folder_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A large input buffer is touched once, page by page, as it is read: with transparent huge
// pages the kernel takes one fault per 2 MB instead of one per 4 KB.
void advise_huge(uint8_t* data, size_t size) {
    constexpr uintptr_t PAGE = 4096;
    if (size < (size_t{4} << 20)) return;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + PAGE - 1) & ~(PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(PAGE - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

Status system_failure(const std::string& path) { return status_system_error(path.empty() ? "(stdout)" : path, errno); }

// Moves the finished temporary file to its name; without `force` an existing file is kept.
Status rename_into_place(const Output& out) {
    if (out.force) {
        if (rename(out.temp_path.c_str(), out.path.c_str()) != 0) return system_failure(out.path);
        return status_ok();
    }
    if (renameat2(AT_FDCWD, out.temp_path.c_str(), AT_FDCWD, out.path.c_str(), RENAME_NOREPLACE) == 0)
        return status_ok();
    if (errno == EEXIST) return tpz_error(TpzError::output_exists, out.path);
    if (errno != EINVAL && errno != ENOSYS) return system_failure(out.path);
    // A file system without the no-replace rename: a hard link refuses an existing name too.
    if (link(out.temp_path.c_str(), out.path.c_str()) == 0) {
        unlink(out.temp_path.c_str());
        return status_ok();
    }
    if (errno == EEXIST) return tpz_error(TpzError::output_exists, out.path);
    if (rename(out.temp_path.c_str(), out.path.c_str()) != 0) return system_failure(out.path);
    return status_ok();
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `folder` is /dev itself (through any links), where no file is created.
bool is_dev_folder(const std::string& folder) {
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) return false;
    return std::strcmp(resolved, "/dev") == 0;
}

}  // namespace

Status check_input(const std::string& path, const InputRules& rules, struct stat& st) {
    struct stat own {};
    if (lstat(path.c_str(), &own) != 0) return status_system_error(path, errno);
    if (S_ISLNK(own.st_mode)) {
        if (!rules.follow_links) return tpz_error(TpzError::symbolic_link, path);
        if (stat(path.c_str(), &st) != 0) return status_system_error(path, errno);
    } else {
        st = own;
    }
    if (S_ISDIR(st.st_mode)) return tpz_error(TpzError::is_directory, path);
    if (!S_ISREG(st.st_mode) && !rules.any_kind) return tpz_error(TpzError::not_regular, path);
    if (S_ISREG(st.st_mode) && !rules.set_id) {
        if ((st.st_mode & S_ISUID) != 0) return tpz_error(TpzError::set_user_id, path);
        if ((st.st_mode & S_ISGID) != 0) return tpz_error(TpzError::set_group_id, path);
    }
    // Removing one name of several frees nothing and leaves the others uncompressed.
    if (S_ISREG(st.st_mode) && !rules.hard_links && st.st_nlink > 1) return tpz_error(TpzError::hard_links, path);
    return status_ok();
}

Status remove_input(const std::string& path, const struct stat& read, std::string& kept) {
    kept.clear();
    if (!S_ISREG(read.st_mode)) {
        kept = "not removed (not a regular file)";
        return status_ok();
    }
    struct stat now {};
    if (lstat(path.c_str(), &now) != 0) return status_system_error(path, errno);
    if (S_ISLNK(now.st_mode) && stat(path.c_str(), &now) != 0) return status_system_error(path, errno);
    if (!S_ISREG(now.st_mode) || !same_file(now, read)) {
        kept = "not removed (no longer the file that was read)";
        return status_ok();
    }
    if (unlink(path.c_str()) != 0) return status_system_error(path, errno);
    return status_ok();
}

Status open_input(Input& in, const std::string& path, const struct stat* expected) {
    in = Input{};
    in.path = path;
    in.fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return system_failure(path);
    struct stat st {};
    if (fstat(in.fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close_input(in);
        return status_system_error(path, error);
    }
    if (expected != nullptr && !same_file(st, *expected)) {
        close_input(in);
        return tpz_error(TpzError::input_changed, path);
    }
    if (S_ISREG(st.st_mode)) in.size = static_cast<uint64_t>(st.st_size);
    return status_ok();
}

void open_memory_input(Input& in, const uint8_t* data, size_t size, const std::string& name) {
    in = Input{};
    in.path = name;
    in.memory = data;
    in.size = size;
}

namespace {

// Up to `size` more bytes of an input in memory.
size_t read_memory(Input& in, uint8_t* at, size_t size) {
    const size_t n = std::min(size, static_cast<size_t>(in.size) - in.memory_read);
    if (n > 0) std::memcpy(at, in.memory + in.memory_read, n);
    in.memory_read += n;
    return n;
}

}  // namespace

Status read_more(Input& in, std::vector<uint8_t>& data, size_t want, std::atomic<uint64_t>* progress) {
    size_t used = data.size();
    const size_t goal = want > SIZE_MAX - used ? SIZE_MAX : used + want;
    if (in.memory != nullptr) {
        const size_t n = std::min(goal - used, static_cast<size_t>(in.size) - in.memory_read);
        data.resize(used + n);
        read_memory(in, data.data() + used, n);
        if (progress != nullptr) progress->fetch_add(n);
        return status_ok();
    }
    // Room for what a regular file still holds (one byte more shows its end without a resize).
    if (in.size > 0 && in.size < SIZE_MAX) {
        const size_t expected = std::min(goal, static_cast<size_t>(in.size) + 1);
        if (data.capacity() < expected) {
            data.reserve(expected);
            advise_huge(data.data(), data.capacity());
        }
    }
    while (used < goal) {
        // Fill what is reserved before growing: for a regular file the spare byte then reads
        // the end, and the vector is never reallocated (which copied the whole input into fresh
        // memory twice its size).
        const size_t spare = data.capacity() - used;
        const size_t room = std::min(goal - used, spare > 0 ? spare : READ_CHUNK);
        if (data.size() < used + room) data.resize(used + room);
        const ssize_t n = read(in.fd, data.data() + used, room);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            data.resize(used);
            return status_system_error(in.path == "-" ? "(stdin)" : in.path, error);
        }
        used += static_cast<size_t>(n);
        if (progress != nullptr) progress->fetch_add(static_cast<uint64_t>(n));
    }
    data.resize(used);
    return status_ok();
}

void advise_huge_pages(uint8_t* data, size_t size) { advise_huge(data, size); }

void reserve_large(std::vector<uint8_t>& buffer, size_t size) {
    if (buffer.capacity() >= size) return;
    buffer.reserve(size);
    advise_huge(buffer.data(), buffer.capacity());
}

void close_input(Input& in) {
    if (in.fd >= 0 && in.fd != STDIN_FILENO) close(in.fd);
    in.fd = -1;
}

Status read_input(const std::string& path, std::vector<uint8_t>& data, std::atomic<uint64_t>* progress,
                  const struct stat* expected) {
    data.clear();
    Input in;
    Status s = open_input(in, path, expected);
    if (s.ok) s = read_more(in, data, SIZE_MAX, progress);
    close_input(in);
    if (!s.ok) data.clear();
    return s;
}

Status open_output(Output& out, const std::string& path, bool force, const struct stat* input) {
    out = Output{};
    out.path = path;
    out.force = force;
    if (path.empty()) {
        out.fd = STDOUT_FILENO;
        return status_ok();
    }
    // The name itself, not what a link points to: nothing existing is ever opened for writing,
    // so a fifo cannot block and a device or a link's target is never written.
    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0) {
        struct stat through {};
        if (input != nullptr && stat(path.c_str(), &through) == 0 && same_file(through, *input))
            return status_error(ErrorCode::same_file, path);
        if (!force) return tpz_error(TpzError::output_exists, path);
        if (S_ISDIR(existing.st_mode)) return status_system_error(path, EISDIR);
        if (!S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode))
            return tpz_error(TpzError::output_not_regular, path);
    }
    if (is_dev_folder(folder_of(path))) return tpz_error(TpzError::output_in_dev, path);
    std::string pattern = folder_of(path) + "/." + base_of(path) + ".tpz-XXXXXX";
    out.fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (out.fd < 0) return system_failure(path);
    out.temp_path = pattern;
    out.slot = register_temp(out.temp_path, out.fd);
    return status_ok();
}

Status write_output(Output& out, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(out.fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure(out.path);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return status_ok();
}

Status write_output_pieces(Output& out, const BytePiece* pieces, size_t count) {
    if (!write_pieces(out.fd, pieces, count)) return system_failure(out.path);
    return status_ok();
}

Status read_input_into(Input& in, uint8_t* at, size_t size, size_t& got) {
    got = 0;
    if (in.memory != nullptr) {
        got = read_memory(in, at, size);
        return status_ok();
    }
    while (got < size) {
        const ssize_t n = read(in.fd, at + got, size - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return status_system_error(in.path == "-" ? "(stdin)" : in.path, errno);
        }
        got += static_cast<size_t>(n);
    }
    return status_ok();
}

Status finish_output(Output& out, const struct stat* input) {
    if (out.temp_path.empty()) {
        out.fd = -1;  // standard output stays open
        return status_ok();
    }
    Status s = status_ok();
    mode_t mode = input != nullptr ? (input->st_mode & 07777) : (0666 & ~g_umask);
    if (input != nullptr) {
        // As gzip: the owner and group where the process may; a failure leaves the process's.
        if (fchown(out.fd, input->st_uid, input->st_gid) != 0) {
            const int group_only = fchown(out.fd, static_cast<uid_t>(-1), input->st_gid);
            (void)group_only;
        }
        struct stat made {};
        const bool same_owner =
            fstat(out.fd, &made) == 0 && made.st_uid == input->st_uid && made.st_gid == input->st_gid;
        if (!same_owner && (mode & 07000) != 0) {
            mode &= 0777;
            out.special_bits_dropped = true;
        }
    }
    if (fchmod(out.fd, mode) != 0) s = system_failure(out.path);
    if (s.ok && input != nullptr) {
        const struct timespec stamps[2] = {input->st_atim, input->st_mtim};
        if (futimens(out.fd, stamps) != 0) s = system_failure(out.path);
    }
    if (close(out.fd) != 0 && s.ok) s = system_failure(out.path);
    out.fd = -1;
    if (s.ok) s = rename_into_place(out);
    if (!s.ok) unlink(out.temp_path.c_str());
    out.made_file = s.ok;
    unregister_temp(out.slot);
    out.slot = -1;
    out.temp_path.clear();
    return s;
}

void abandon_output(Output& out) {
    if (out.fd >= 0 && out.fd != STDOUT_FILENO) close(out.fd);
    out.fd = -1;
    if (!out.temp_path.empty()) unlink(out.temp_path.c_str());
    unregister_temp(out.slot);
    out.slot = -1;
    out.temp_path.clear();
}

void abandon_thread_outputs() {
    for (int i = 0; i < MAX_TEMP_FILES; ++i) {
        if (!g_temp_used[i].load() || !pthread_equal(g_temp_owner[i], pthread_self())) continue;
        close(g_temp_fd[i]);
        unlink(g_temp_names[i]);
        unregister_temp(i);
    }
}

void install_signal_handlers() {
    g_umask = umask(0);
    umask(g_umask);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &action, nullptr);
    signal(SIGXFSZ, SIG_IGN);
}

void set_signal_hook(void (*hook)()) { g_signal_hook.store(hook); }

}  // namespace tilepress::detail
