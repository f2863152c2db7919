// The command line end to end: usage text, statuses, exact output bytes.
#include <gtest/gtest.h>

#include "test_support.hpp"


using namespace test_support;

namespace {
// The uneven spaces are part of the output, which is compared whole.
const std::string USAGE =
    "Compression usage: *.exe  c  i|b  archive file\n"
    "Decompression usage: *.exe d i|b archive file\n";
}

TEST(Cli, usage_for_wrong_count_or_operation) {
    TempDir dir;
    const std::string arc = dir.file("a.arc");
    // The first case passes no arguments and the third one too many; the last two have the right
    // count but an unknown operation, and an empty one counts as that. Usage goes to standard
    // output with status 0.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"c", "i", arc},
        {"c", "i", arc, dir.file("p.ppm"), "extra"},
        {"x", "i", arc, dir.file("p.ppm")},
        {"", "i", arc, dir.file("p.ppm")},
    };
    for (const auto& args : cases) {
        const RunResult r = run_tilepress(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, USAGE);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(file_exists(arc));
}

TEST(Cli, unknown_mode_does_nothing) {
    TempDir dir;
    for (const char* op : {"c", "d", "compress"}) {
        // Neither path exists, yet no error is reported, so the mode is decided before any file is
        // opened.
        const RunResult r = run_tilepress({op, "x", dir.file("a.arc"), dir.file("f")});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(file_exists(dir.file("a.arc")));
    EXPECT_FALSE(file_exists(dir.file("f")));
}

TEST(Cli, failure_is_one_stderr_line_and_status_1) {
    TempDir dir;
    const std::string missing = dir.file("missing.ppm");
    for (const char* op : {"c", "compress"}) {
        const RunResult r = run_tilepress({op, "image", dir.file("a.arc"), missing});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Unable to open file '" + missing + "'\n");
    }
    // The failed compression must not leave an empty archive behind.
    EXPECT_FALSE(file_exists(dir.file("a.arc")));
}
