// Every input that ever made tilepress crash, hang or misbehave, with the status and message it
// must end with now. The files are in tests/data/regression/; the runs are capped in memory and
// time, so a regression fails the test instead of stalling it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "capped_run.hpp"
#include "test_support.hpp"


using namespace test_support;

namespace {

struct Regression {
    const char* file;       // under tests/data/regression/
    const char* operation;  // "c" or "d"
    const char* mode;       // "i" or "b"
    int status;
    const char* message;    // the stderr line, %s standing for the input's path; "" when none
    std::string output;     // the file written, when status is 0
    const char* finding;    // what the input did before it was fixed
};

const Regression REGRESSIONS[] = {
    {"image_no_columns_zero_tile.arc", "d", "i", 0, "", "P6\n0 25008\n255\n",
     "width 0, height 25008, tile 0 x 0: the decoder's row loop never advanced (hang)"},
    {"image_huge_tiles_zero_side_stream.arc", "d", "i", 1, "Error loading image '%s'\n", "",
     "65535 x 65535 in 64 tiles of 65535 x 1024, 1400 zero side-stream bytes: 12.9 GB of pixels reserved "
     "before the first record was read"},
    {"pixmap_width_over_65535.ppm", "c", "i", 1, "Image too large (error loading '%s')\n", "",
     "a 35-byte pixmap whose header declares 600036 columns: refused as too large once the reader "
     "had a 65535 limit, which the pixmap fuzz target did not know yet (it took the message for a fault)"},
};

}  // namespace

TEST(Regression, each_input_ends_with_its_status_and_message) {
    TempDir dir;
    const std::string output = dir.file("output");
    for (const Regression& r : REGRESSIONS) {
        SCOPED_TRACE(std::string(r.file) + ": " + r.finding);
        const std::string input = std::string(TILEPRESS_SOURCE_DIR) + "/tests/data/regression/" + r.file;
        ASSERT_TRUE(file_exists(input));
        std::filesystem::remove(output);
        const RunResult run = run_capped({r.operation, r.mode, r.operation[0] == 'd' ? input : output,
                                          r.operation[0] == 'd' ? output : input});
        EXPECT_EQ(run.status, r.status);
        std::string message = r.message;
        if (const auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, input);
        EXPECT_EQ(run.err, message);
        if (r.status == 0) {
            EXPECT_EQ(read_file(output), bytes_of(r.output));
        }
    }
}

#ifdef TPZ_EXE  // a build without tpz (no libpng for the target) has none of these
namespace {

// Inputs of tpz, run as `tpz OPTIONS -c -f INPUT` (nothing is written but standard output).
struct TpzRegression {
    const char* file;  // under tests/data/regression/
    std::vector<std::string> options;
    int status;
    const char* message;  // stderr, %s standing for the input's path
    const char* finding;
};

const TpzRegression TPZ_REGRESSIONS[] = {
    {"png_cut_chunk_declaring_2gb.png", {"--strip"}, 1, "tpz: %s: damaged PNG (CRC of chunk iTXt)\n",
     "a 212-byte PNG cut inside a chunk that declares 2027553036 bytes: read without metadata, libpng "
     "reserved the declared length before it found the file cut (its chunk limit is only a warning there)"},
    {"png_cut_chunk_declaring_2gb.png", {}, 1, "tpz: %s: damaged PNG (CRC of chunk iTXt)\n",
     "the same file read with its metadata"},
};

// In the child: an allocation over 256 MB ends an AddressSanitizer build with its report (so the
// message check fails); elsewhere the address space is capped at 1 GB. Both are capped in time.
void cap_tpz_child() {
#ifdef TILEPRESS_TEST_ASAN
    setenv("ASAN_OPTIONS", "max_allocation_size_mb=256", 1);
#else
    const rlimit cap{MEMORY_CAP, MEMORY_CAP};
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(127);
#endif
    alarm(TIME_CAP_SECONDS);
}

RunResult run_tpz_capped(const std::vector<std::string>& args) { return run_executable(TPZ_EXE, args, cap_tpz_child); }

}  // namespace

TEST(Regression, each_tpz_input_ends_with_its_status_and_message) {
    for (const TpzRegression& r : TPZ_REGRESSIONS) {
        SCOPED_TRACE(std::string(r.file) + ": " + r.finding);
        const std::string input = std::string(TILEPRESS_SOURCE_DIR) + "/tests/data/regression/" + r.file;
        ASSERT_TRUE(file_exists(input));
        std::vector<std::string> args(r.options);
        args.insert(args.end(), {"-c", "-f", input});
        const RunResult run = run_tpz_capped(args);
        EXPECT_EQ(run.status, r.status);
        std::string message = r.message;
        if (const auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, input);
        EXPECT_EQ(run.err, message);
        if (r.status != 0) {
            EXPECT_EQ(run.out, "");
        }
    }
}
#endif  // TPZ_EXE
