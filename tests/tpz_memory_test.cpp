// Out of memory is a failure like any other: "tpz: FILE: out of memory", status 1, no temporary
// file left, the other files of the run still done. tpz runs with its allocations capped: under
// the sanitizers (which reserve terabytes of address space) through their allocation limit, with
// the build of tpz whose operator new is malloc; otherwise under RLIMIT_AS.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "capped_run.hpp"
#include "tpz_support.hpp"

using namespace tpz_test;
using test_support::file_exists;
using test_support::write_file;

namespace {

#if defined(TILEPRESS_TEST_ASAN) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// A single allocation above 16 MB fails under a sanitizer; without one the whole address space
// is 160 MB. Inputs are several times larger than either.
constexpr size_t LIMIT_MB = SANITIZED ? 16 : 160;
constexpr size_t BIG = 3 * LIMIT_MB << 20;

void limit_memory() {
    signal(SIGPIPE, SIG_DFL);
    if (SANITIZED) {
        const std::string options = "allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(LIMIT_MB);
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        setenv("TSAN_OPTIONS", options.c_str(), 1);
    } else {
        const rlimit cap{LIMIT_MB << 20, LIMIT_MB << 20};
        setrlimit(RLIMIT_AS, &cap);
    }
}

TpzRun run_limited(const std::vector<std::string>& args, const std::string* input = nullptr) {
    RunSetup setup;
    setup.exe = TPZ_MALLOC_NEW_EXE;
    setup.child_setup = limit_memory;
    setup.input = input;
    return run_tpz(args, setup);
}

// Bytes that compress well, so that making the frames takes little time.
std::string text_bytes(size_t size) {
    std::string text;
    text.reserve(size);
    for (size_t i = 0; text.size() < size; ++i) text += "row " + std::to_string(i % 977) + " of a long log file\n";
    text.resize(size);
    return text;
}

std::set<std::string> hidden_files(const TempDir& dir) {
    std::set<std::string> hidden;
    for (const std::string& name : listing(dir))
        if (name[0] == '.') hidden.insert(name);
    return hidden;
}

}  // namespace

TEST(TpzMemory, allocation_failures_fail_the_file_and_leave_no_temporary_file) {
    // Byte mode streams in bounded memory, and so do a pixmap in a regular file and every restore
    // of a picture as a pixmap (the archive, here small, and a few rows of tiles). A pixmap from
    // standard input is held whole, so one several times larger than the limit cannot be had.
    TempDir dir;
    const std::string picture = dir.file("black.ppm");
    const std::string small = dir.file("small.txt");
    const int side = 4096;  // rows stay within 65535 at either limit, so it is a picture
    const size_t rows = BIG / (3 * side) + 1;
    const std::string pixmap_bytes =
        "P6\n" + std::to_string(side) + " " + std::to_string(rows) + "\n255\n" + std::string(3 * side * rows, '\0');
    write_file(picture, pixmap_bytes);
    write_file(small, text_bytes(1000));
    // The frame to restore, made without a limit; --image: a black picture's byte archive would be
    // smaller, and that one restores in bounded memory.
    ASSERT_EQ(run_tpz({"-T2", "-k", "--image", picture}).status, 0);
    signal(SIGPIPE, SIG_IGN);  // tpz stops reading its standard input when it fails
    const std::string frame = picture + ".tpz";
    const std::string frame_bytes = text_of(test_support::read_file(frame));

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string failing;       // the name in the message
        std::string output;        // a named output: right when the run fits, absent when it fails
        const std::string* input;  // standard input
        bool fits;                 // done within the limit: the run succeeds
    };
    const std::vector<Case> cases = {
        {"compress a pixmap, then another file", {"-f", picture, small}, picture, "", nullptr, true},
        {"compress a pixmap from standard input", {"-c"}, "(stdin)", "", &pixmap_bytes, false},
        {"restore a pixmap", {"-df", "-o", dir.file("black.out"), frame}, frame, dir.file("black.out"), nullptr, true},
        {"restore to standard output", {"-dc", frame}, frame, "", nullptr, true},
        {"restore from standard input", {"-dc"}, "(stdin)", "", &frame_bytes, true},
        {"test", {"-t", frame}, frame, "", nullptr, true},
    };
    for (const Case& c : cases) {
        for (const char* threads : {"-T1", "-T2"}) {
            SCOPED_TRACE(std::string(c.what) + " " + threads);
            if (file_exists(small + ".tpz")) unlink((small + ".tpz").c_str());
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), threads);
            const TpzRun r = run_limited(args, c.input);  // -f: written over the frame in a temporary file
            EXPECT_EQ(hidden_files(dir), std::set<std::string>{});
            if (c.fits) {
                EXPECT_EQ(r.status, 0) << r.err;
                if (c.args[0] == "-dc") {
                    EXPECT_TRUE(r.out == pixmap_bytes);
                }
                if (!c.output.empty()) {
                    EXPECT_TRUE(text_of(test_support::read_file(c.output)) == pixmap_bytes);
                }
                continue;
            }
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("tpz: " + c.failing + ": out of memory\n"), std::string::npos) << r.err;
            EXPECT_EQ(hidden_files(dir), std::set<std::string>{});
            if (!c.output.empty()) {
                EXPECT_FALSE(file_exists(c.output));
            }
            if (c.args.back() == small) {
                EXPECT_TRUE(file_exists(small + ".tpz"));  // the other file was done
            }
        }
    }
    // The frame written over by the compress case is a frame of the same picture.
    const TpzRun check = run_tpz({"-t", frame});
    EXPECT_EQ(check.status, 0) << check.err;
    signal(SIGPIPE, SIG_DFL);
}
