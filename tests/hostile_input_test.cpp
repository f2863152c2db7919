// Small files that declare huge pictures: each must end with its one-line message and status 1,
// refused before the big buffer is reserved. The executable runs with its memory capped, so a
// file that makes it reserve gigabytes fails here even on a system that overcommits.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "test_support.hpp"

using namespace test_support;

#if defined(__SANITIZE_ADDRESS__)
#define TILEPRESS_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TILEPRESS_TEST_ASAN 1
#endif
#endif

namespace {

constexpr rlim_t MEMORY_CAP = rlim_t{1} << 30;  // address space of the capped run
constexpr unsigned TIME_CAP_SECONDS = 30;       // a hang ends with SIGALRM

// Runs tilepress as run_tilepress does, with at most MEMORY_CAP of address space and
// TIME_CAP_SECONDS of time. AddressSanitizer reserves terabytes of shadow memory, so there the
// cap is its allocation limit: an allocation beyond it fails and is reported like any other
// allocation failure, which these tests do not expect.
RunResult run_capped(const std::vector<std::string>& args) {
    TempDir dir;
    const std::string out_path = dir.file("stdout");
    const std::string err_path = dir.file("stderr");
    const pid_t pid = fork();
    if (pid == 0) {
        if (std::freopen(out_path.c_str(), "wb", stdout) == nullptr || std::freopen(err_path.c_str(), "wb", stderr) == nullptr)
            _exit(127);
#ifdef TILEPRESS_TEST_ASAN
        setenv("ASAN_OPTIONS", "max_allocation_size_mb=1024:allocator_may_return_null=1", 1);
#else
        const rlimit cap{MEMORY_CAP, MEMORY_CAP};
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(127);
#endif
        alarm(TIME_CAP_SECONDS);
        std::vector<std::string> copies(args);
        std::string exe = TILEPRESS_EXE;
        std::vector<char*> argv{exe.data()};
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    RunResult result;
    int raw = 0;
    waitpid(pid, &raw, 0);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    const auto out = read_file(out_path);
    const auto err = read_file(err_path);
    result.out.assign(out.begin(), out.end());
    result.err.assign(err.begin(), err.end());
    return result;
}

}  // namespace

TEST(HostilePixmap, huge_declared_size_is_refused_before_allocation) {
    struct Case {
        const char* name;
        std::string file;
    };
    const Case cases[] = {
        {"65535_square_two_bytes", "P6\n65535 65535\n255\nab"},
        {"65535_square_one_row_short", "P6\n65535 65535\n255\n" + std::string(3 * 65535 - 1, 'x')},
        {"int_max_square", "P6\n2147483647 2147483647\n255\n"},
        {"one_column_int_max_rows", "P6\n1 2147483647\n255\nabc"},
        {"int_max_columns_one_row", "P6\n2147483647 1\n255\n" + std::string(100, 'x')},
        {"after_comments", "P6\n# a comment\n40000\n40000\n255 and words\nxyz"},
    };
    TempDir dir;
    const std::string pic = dir.file("pic.ppm");
    const std::string arc = dir.file("pic.arc");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(pic, c.file);
        const RunResult r = run_capped({"c", "i", arc, pic});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error loading image '" + pic + "'\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(file_exists(arc));
    }
}
