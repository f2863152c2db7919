// The tpz command: per file, compress or restore through the library into a temporary file
// renamed into place (or straight to standard output); several files on several workers, their
// messages printed in the order of the files.
#include "tpz/tpz.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "common/status.hpp"
#include "tilepress/tilepress.h"
#include "common/thread_count.hpp"
#include "common/workers.hpp"
#include "tpz/files.hpp"
#include "tpz/job.hpp"
#include "tpz/options.hpp"
#include "tpz/tpz_status.hpp"

namespace tilepress::detail {

namespace {

// A run that ends within 500 ms paints no progress line at all; after that the line is repainted
// about every 200 ms.
constexpr auto PROGRESS_DELAY = std::chrono::milliseconds(500);
constexpr auto PROGRESS_PERIOD = std::chrono::milliseconds(200);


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
        // gzip's form: the program and its version on the first line, then what it is.
        std::printf("tpz %s\nLossless compression of pictures (PNG, pixmaps) and bytes, by tilepress.\n",
                    tilepress::version());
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
            // -q silences the warnings of skipped files, as gzip's does; the status stays 2.
            if (options.quiet && r.ok && r.warned) r.err.clear();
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

