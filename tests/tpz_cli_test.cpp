// The tpz executable end to end: options, statuses, exact messages, files left on disk.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/stat.h>

#include "tilepress/frame.h"
#include "tpz/png_io.hpp"
#include "tpz_support.hpp"

using namespace tpz_test;
using test_support::file_exists;
using test_support::read_file;
using test_support::run_tilepress;
using test_support::write_file;

namespace {

// Test pictures depend on their arguments alone: the round trips compare a decoded PNG with a
// second test_rgb call of the same width, height and seed. The 40 x 30 here is repeated by hand in
// the listing tests ("40x30", and 40 * 30 for bits per pixel), so a new size has to be carried
// there too.
const std::vector<uint8_t> RGB = test_rgb(40, 30, 2);
const std::string PIXMAP = pixmap(40, 30, RGB);

// Whole lines are added until the text reaches `size`, then the last one is cut, so the length is
// exact and the end may fall inside a line. The numbers jump about but repeat from run to run: i =
// 0, 1, 2 give 0, 919 and 838. A size of 0 gives an empty string.
std::string text_file(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of some text\n";
    text.resize(size);
    return text;
}

// The samples come from test_rgb with the same width, height and seed, so a test can rebuild the
// expected pixels without keeping them. Colour and depth stay at the fixture's defaults.
std::string png_file(int w, int h, uint32_t seed, const std::vector<PngChunk>& chunks = {}) {
    PngFixture f;
    f.width = w;
    f.height = h;
    f.samples = test_rgb(w, h, seed);
    f.chunks = chunks;
    return encode_png(f);
}

std::string slurp(const std::string& path) { return text_of(read_file(path)); }

}  // namespace

TEST(TpzCli, round_trips_pixmaps_pngs_and_bytes_keeping_the_inputs) {
    TempDir dir;
    // The last three are edge cases that must be taken as plain bytes: an empty file, text that
    // starts with P6 but has no pixmap header, and the first six bytes of the eight-byte PNG
    // signature.
    const struct {
        const char* name;
        std::string content;
    } cases[] = {{"a.ppm", PIXMAP}, {"b.png", png_file(21, 9, 3)}, {"c.txt", text_file(120000)}, {"empty", ""},
                   {"p6_words", "P6 is the magic of a pixmap, but this is text\n"}, {"short_png", "\x89PNG\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        write_file(path, c.content);
        TpzRun r = run_tpz({path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        ASSERT_TRUE(file_exists(path + ".tpz"));
        EXPECT_EQ(slurp(path), c.content);  // kept
        // The original has to leave its name before the restore: -d without -f refuses an existing
        // output, and a file found there afterwards can then only be the restored one.
        std::filesystem::rename(path, path + ".orig");
        r = run_tpz({"-d", path + ".tpz"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_TRUE(file_exists(path + ".tpz"));
        // A PNG may be coded as a picture and get newly compressed image data, so it is judged by
        // its decoded pixels. The other cases must match byte for byte.
        if (std::string(c.name) == "b.png") {  // the pixels come back; the PNG bytes need not
            int w = 0, h = 0;
            std::vector<uint8_t> rgb;
            ASSERT_TRUE(decode_png_rgb(slurp(path), w, h, rgb));
            EXPECT_EQ(rgb, test_rgb(21, 9, 3));
        } else {
            EXPECT_EQ(slurp(path), c.content);
        }
    }
}

TEST(TpzCli, combined_and_long_options_mean_the_same) {
    TempDir dir;
    const std::string in = dir.file("p.ppm");
    write_file(in, PIXMAP);
    // All of these must give the bytes of the plain -c in front. That holds because effort 2 is
    // the default, so -e2, --effort=2 and -2 change nothing, and because the thread count does not
    // show in the output.
    const std::vector<std::vector<std::string>> compress_forms = {
        {"-c", in}, {"-cT4", in}, {"-c", "-T", "4", in}, {"--stdout", "--threads=4", in},
        {"--stdout", "--threads", "1", in}, {"-ce2", in}, {"-c", "--effort=2", "-k", "--", in}, {"-c2", in}, {"-qc", in}};
    std::string first;
    for (const auto& args : compress_forms) {
        const TpzRun r = run_tpz(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.err, "");
        // The first form's output becomes the reference for the later forms and is also the input
        // of the restoring half below.
        if (first.empty()) first = r.out;
        EXPECT_EQ(r.out, first) << args[0];
    }
    write_file(dir.file("p.tpz"), first);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-dc", dir.file("p.tpz")}, {"-d", "-c", dir.file("p.tpz")}, {"--decompress", "--stdout", dir.file("p.tpz")},
             {"-dcT2", dir.file("p.tpz")}, {"-cd", "--", dir.file("p.tpz")}}) {
        const TpzRun r = run_tpz(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, PIXMAP) << args[0];
    }
    // After "--" a name that starts with a dash is a file.
    write_file(dir.file("-v"), "dash");
    // The run needs the folder as its working directory, because the name must begin with the dash
    // itself. The full path from dir.file("-v") starts with a slash and would not test the rule.
    RunSetup here;
    here.cwd = dir.path.string();
    TpzRun r = run_tpz({"--", "-v"}, here);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(file_exists(dir.file("-v.tpz")));
}

TEST(TpzCli, usage_errors_are_status_2_with_one_line) {
    // These mistakes are found while the arguments are read. The test creates none of the named
    // files, and the exact comparison leaves no room for a second line about a missing one. Digits
    // are gathered into one number before the range check, so -20 is reported as '-20' and not as
    // -2 followed by -0, while -k0 reports just its digit part, '-0'.
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"-x"}, "tpz: unknown option '-x' (see tpz --help)\n"},
        {{"--frobnicate"}, "tpz: unknown option '--frobnicate' (see tpz --help)\n"},
        {{"-T"}, "tpz: option -T needs a value\n"},
        {{"--threads"}, "tpz: option '--threads' needs a value\n"},
        {{"-Tx", "a"}, "tpz: invalid thread count 'x' (0 to 4096)\n"},
        {{"--threads=-1", "a"}, "tpz: invalid thread count '-1' (0 to 4096)\n"},
        {{"-e", "0", "a"}, "tpz: invalid effort level '0' (1 to 4)\n"},
        {{"-e", "9", "a"}, "tpz: invalid effort level '9' (1 to 4)\n"},
        {{"-k0", "a"}, "tpz: invalid compression level '-0' (-1 to -19)\n"},
        {{"-20", "a"}, "tpz: invalid compression level '-20' (-1 to -19)\n"},
        {{"-1234567890", "a"}, "tpz: invalid compression level '-1234567890' (-1 to -19)\n"},
        {{"--best=1", "a"}, "tpz: option '--best' takes no value\n"},
        {{"--fast=1", "a"}, "tpz: option '--fast' takes no value\n"},
        {{"--rm=yes", "a"}, "tpz: option '--rm' takes no value\n"},
        {{"-o", "out", "a", "b"}, "tpz: -o takes one input file only\n"},
        {{"-c", "-o", "out", "a"}, "tpz: -o and -c cannot be combined\n"},
        {{"-d", "-l", "a"}, "tpz: -d, -t and -l cannot be combined\n"},
        {{"-t", "-l", "a"}, "tpz: -d, -t and -l cannot be combined\n"},
        {{"-d", "--raw", "a"}, "tpz: --raw needs --image or --bytes to say what the archive holds\n"},
        {{"-", "-"}, "tpz: standard input named more than once\n"},
    };
    for (const auto& c : cases) {
        const TpzRun r = run_tpz(c.args);
        // Status 2 stands for a wrong command line here, apart from the status 1 that the other
        // tests expect when a file cannot be processed.
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(TpzCli, help_and_version_go_to_stdout) {
    for (const char* arg : {"-h", "--help"}) {
        // The extra file name does not exist for this test; help must win over it, with status 0
        // and an empty error stream.
        const TpzRun r = run_tpz({arg, "ignored-file"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // rfind with position 0 can match at the start alone, so a result of 0 means "begins
        // with". The same idiom is used for the report lines further down.
        EXPECT_EQ(r.out.rfind("Usage: tpz [OPTIONS] [FILE...]", 0), 0u);
        EXPECT_NE(r.out.find("--raw"), std::string::npos);
    }
    for (const char* arg : {"-V", "--version"}) {
        const TpzRun r = run_tpz({arg});
        EXPECT_EQ(r.status, 0);
        // The first line is compared with its newline, and more lines may follow. Without any
        // newline, npos + 1 wraps to 0, the left side becomes empty and the check fails.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "tpz " + std::string(tilepress::version()) + "\n");
    }
}

// What gzip and zstd users type, as those commands behave.
TEST(TpzCli, gzip_and_zstd_habits) {
    // The cases share this folder and run in order, so each expected file set includes what
    // earlier commands made: a.txt.tpz appears with the third case, t.tar.tpz and x with the tar
    // case. Moving or removing a case means updating the sets after it.
    TempDir dir;
    write_file(dir.file("a.txt"), "some text to squeeze, some text to squeeze\n");
    // The content is no frame, which shows that compressing skips the file for its name, without
    // looking inside.
    write_file(dir.file("b.txt.tpz"), "already a frame by its name");
    const std::string tpz = TPZ_EXE;
    const struct {
        const char* what;
        // The shell returns the status of the last command in a pipeline or && chain. In the piped
        // cases that is cmp or awk, so those rows judge the output of tpz rather than its own
        // status.
        std::string command;  // run by /bin/sh in the folder
        int status;
        std::string err;
        std::set<std::string> files;  // the folder afterwards
    } cases[] = {
        {"an input with the suffix is skipped with gzip's warning and status 2", tpz + " b.txt.tpz", 2,
         "tpz: b.txt.tpz: already has .tpz suffix -- unchanged\n", {"a.txt", "b.txt.tpz"}},
        {"-q silences the warning, not the status", tpz + " -q b.txt.tpz", 2, "", {"a.txt", "b.txt.tpz"}},
        {"the others are still done, and -f does not force it", tpz + " -f a.txt b.txt.tpz", 2,
         "tpz: b.txt.tpz: already has .tpz suffix -- unchanged\n", {"a.txt", "a.txt.tpz", "b.txt.tpz"}},
        {"a failure elsewhere makes it status 1", tpz + " b.txt.tpz missing", 1,
         "tpz: b.txt.tpz: already has .tpz suffix -- unchanged\ntpz: missing: No such file or directory\n",
         {"a.txt", "a.txt.tpz", "b.txt.tpz"}},
        {"tar's -I with a level", "tar -I '" + tpz + " -9' -cf t.tar.tpz a.txt && mkdir x && tar -I " + tpz +
         " -xf t.tar.tpz -C x && cmp a.txt x/a.txt", 0, "", {"a.txt", "a.txt.tpz", "b.txt.tpz", "t.tar.tpz", "x"}},
        {"-19 through a pipe, restored by -dc", tpz + " -19 < a.txt | " + tpz + " -dc | cmp - a.txt", 0, "",
         {"a.txt", "a.txt.tpz", "b.txt.tpz", "t.tar.tpz", "x"}},
        {"--help fits 80 columns", tpz + " --help | awk 'length($0) > 79 { print; bad = 1 } END { exit bad }'", 0,
         "", {"a.txt", "a.txt.tpz", "b.txt.tpz", "t.tar.tpz", "x"}},
        {"-V's first line is the name and version", "test \"$(" + tpz + " -V | head -n 1)\" = 'tpz " +
         std::string(tilepress::version()) + "'", 0, "", {"a.txt", "a.txt.tpz", "b.txt.tpz", "t.tar.tpz", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The quotes keep the folder's path one word for the shell. A failing cd stops the chain
        // at the && and its status is the one compared.
        const test_support::RunResult r = test_support::run_executable("/bin/sh", {"-c", "cd '" + dir.path.string() + "' && " + c.command});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // Comparing the whole folder also catches a leftover temporary file, which a check for
        // single names would miss.
        EXPECT_EQ(listing(dir), c.files);
    }
}

TEST(TpzCli, several_files_with_one_missing_do_the_others_and_report_in_order) {
    TempDir dir;
    // With three threads the files may finish in another order than they were given, yet the lines
    // have to follow the arguments. The two options also fill args[0] and args[1], so file i is
    // args[2 + i] below.
    std::vector<std::string> args = {"-v", "-T3"};
    for (int i = 0; i < 6; ++i) {
        // Every name ends in .file, so the suffix tells nothing about the content. The third name,
        // c.file, is not created; the missing path takes its place.
        const std::string name = dir.file(std::string(1, static_cast<char>('a' + i)) + ".file");
        if (i == 2) {
            args.push_back(dir.file("missing"));
            continue;
        }
        // Even places hold the pixmap, odd ones texts of 4000, 6000 and 8000 bytes. The differing
        // sizes make a line that was matched to the wrong file show up in its figures.
        write_file(name, i % 2 == 0 ? PIXMAP : text_file(3000 + 1000 * i));
        args.push_back(name);
    }
    const TpzRun r = run_tpz(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // One line per file, in the order of the arguments.
    std::vector<std::string> lines;
    // Splits the error output at its newlines. `nl` is set in the condition and `at` moves just
    // past it, so the newline itself is left out of each stored line.
    for (size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.err.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& file = args[2 + i];
        EXPECT_EQ(lines[i].rfind("tpz: " + file + ": ", 0), 0u) << lines[i];
        if (i == 2) {
            EXPECT_EQ(lines[i], "tpz: " + file + ": No such file or directory");
            continue;
        }
        // The sizes are read from disk, so the test does not depend on how well the coder does.
        // For the second file the line has to start with "tpz: <path>: 4000 -> ", then the size of
        // its .tpz file; what follows "bytes, " is left to the test of the verbose figures.
        const size_t in = read_file(file).size();
        const size_t out = read_file(file + ".tpz").size();
        EXPECT_EQ(lines[i].rfind("tpz: " + file + ": " + std::to_string(in) + " -> " + std::to_string(out) + " bytes, ", 0), 0u)
            << lines[i];
    }
    EXPECT_FALSE(file_exists(dir.file("missing.tpz")));
}

TEST(TpzCli, pipes_both_ways) {
    for (const std::string& content : {PIXMAP, text_file(70000), png_file(9, 9, 1)}) {
        RunSetup in;
        // The setup holds a pointer to the text, not the text, so the string has to stay alive
        // until run_tpz returns.
        in.input = &content;
        // With no arguments at all tpz compresses standard input to standard output. The way back
        // names the input as "-", so both spellings of standard input are used.
        const TpzRun packed = run_tpz({}, in);
        EXPECT_EQ(packed.status, 0);
        EXPECT_EQ(packed.err, "");
        ASSERT_TRUE(tilepress::has_frame_magic(reinterpret_cast<const uint8_t*>(packed.out.data()), packed.out.size()));
        RunSetup back;
        back.input = &packed.out;
        const TpzRun restored = run_tpz({"-d", "-"}, back);
        EXPECT_EQ(restored.status, 0);
        EXPECT_EQ(restored.err, "");
        // The second character tells the three contents apart: '6' in the pixmap's P6, 'i' in the
        // text's "line", and 'P' after the first byte of a PNG. The first two must come back
        // unchanged.
        if (content[1] != 'P') {
            EXPECT_EQ(restored.out, content);
            continue;
        }
        // A PNG from a pipe is written back as a PNG: the same pixels, new compressed data.
        int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
        std::vector<uint8_t> original, rgb;
        ASSERT_TRUE(decode_png_rgb(content, w1, h1, original));
        ASSERT_TRUE(decode_png_rgb(restored.out, w2, h2, rgb));
        EXPECT_EQ(rgb, original);
    }
}

TEST(TpzCli, digits_and_fast_choose_the_effort_level) {
    TempDir dir;
    // A grey picture: level 1 falls back to delta coding where level 2 predicts red and blue
    // from green, so the two levels' archives differ.
    // A slope with noise on it, so that the higher levels' searches find other choices too.
    std::vector<uint8_t> grey(3 * 40 * 30);
    // A fixed start value and unsigned arithmetic that wraps at 32 bits make the same noise in
    // every run, so the levels are compared on one and the same picture.
    uint32_t state = 1;
    for (size_t i = 0; i < grey.size(); i += 3) {
        state = state * 1664525u + 1013904223u;
        const size_t x = i / 3 % 40;
        const size_t y = i / 3 / 40;
        // The shift keeps the top five bits, noise of 0 to 31. The slope reaches 3 * (39 + 29) =
        // 204, so the brightest sample is at most 235 and nothing wraps in the byte.
        grey[i] = grey[i + 1] = grey[i + 2] = static_cast<uint8_t>(3 * (x + y) + (state >> 27));
    }
    const std::string picture = dir.file("g.ppm");
    write_file(picture, pixmap(40, 30, grey));
    // Indexed by the level itself, 1 to MAX_EFFORT, so entry 0 stays empty.
    std::string by_level[tilepress::MAX_EFFORT + 1];
    for (int e = 1; e <= tilepress::MAX_EFFORT; ++e) {
        // --raw leaves the frame away, which lets the archive of level 1 be compared at the end
        // with the file that the four-argument command writes.
        const TpzRun r = run_tpz({"--raw", "-q", "-e", std::to_string(e), "-c", picture});
        ASSERT_EQ(r.status, 0);
        by_level[e] = r.out;
    }
    // These two checks give the table below its meaning. If levels 1 or 4 produced the same bytes
    // as the default level 2, an option that was ignored would still pass.
    ASSERT_NE(by_level[1], by_level[2]);
    ASSERT_NE(by_level[4], by_level[2]);
    // zstd's and gzip's levels as their users type them: -1 to -4 are the effort levels, every
    // higher one the highest (so `tar -I 'tpz -9'` and `-19` work).
    const struct {
        // The last option that sets a level wins, whatever its spelling: -4 -1 gives 1, and --best
        // --fast gives 1. Digits may stand among other letters, so -13q is level 13, held down to
        // 4, together with -q. Likewise -10 is ten, not -1 and -0, and the -3 after it brings the
        // level to 3.
        std::vector<std::string> args;
        int level;
    } cases[] = {
        {{}, 2},          {{"-1"}, 1},         {{"--fast"}, 1},     {{"-2"}, 2},     {{"-3"}, 3},
        {{"-4"}, 4},      {{"-qc1"}, 1},       {{"-4", "-1"}, 1},   {{"-1", "-e3"}, 3}, {{"--fast", "-2"}, 2},
        {{"-5"}, 4},      {{"-9"}, 4},         {{"-19"}, 4},        {{"-q19"}, 4},   {{"-10", "-3"}, 3},
        {{"--best"}, 4},  {{"--best", "--fast"}, 1}, {{"-9", "-e2"}, 2}, {{"-13q"}, 4},
    };
    for (const auto& c : cases) {
        // The options under test go after the fixed ones and before the file, so the order within
        // a case is the order in which tpz meets them.
        std::vector<std::string> args = {"--raw", "-q", "-c"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(picture);
        SCOPED_TRACE(testing::Message() << "options " << testing::PrintToString(c.args));
        const TpzRun r = run_tpz(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, by_level[c.level]);
    }
    // The four-argument command stays the reference encoder.
    ASSERT_EQ(run_tilepress({"c", "i", dir.file("ref"), picture}).status, 0);
    // The reference archive has to equal level 1, not the default, which is why the raw archive
    // test passes -1 before comparing with it.
    EXPECT_EQ(slurp(dir.file("ref")), by_level[1]);
}

TEST(TpzCli, raw_archives_are_the_tilepress_commands) {
    TempDir dir;
    write_file(dir.file("p.ppm"), PIXMAP);
    const std::string big = text_file(160 * 50000 + 12345);  // more than one piece of byte coding
    write_file(dir.file("t.txt"), big);
    // Both references come from the tilepress command, so tpz is measured against another
    // program's output and not against its own.
    ASSERT_EQ(run_tilepress({"c", "i", dir.file("ref_i"), dir.file("p.ppm")}).status, 0);
    ASSERT_EQ(run_tilepress({"c", "b", dir.file("ref_b"), dir.file("t.txt")}).status, 0);
    const struct {
        const char* in;
        const char* ref;
        const char* kind;
        std::string content;
    } cases[] = {{"p.ppm", "ref_i", "--image", PIXMAP}, {"t.txt", "ref_b", "--bytes", big}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        TpzRun r = run_tpz({"--raw", "-1", "-o", dir.file("raw"), dir.file(c.in)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir.file("raw")), read_file(dir.file(c.ref)));
        // Adding 2 to the pointer skips the dashes, so "--image" becomes "image" and serves as the
        // kind argument of the tilepress command.
        EXPECT_EQ(run_tilepress({"d", c.kind + 2, dir.file("raw"), dir.file("back")}).status, 0);
        EXPECT_EQ(slurp(dir.file("back")), c.content);
        // A raw archive carries no header that names its kind, so the option has to say it; --raw
        // without a kind is a usage error.
        r = run_tpz({"-dc", "--raw", c.kind, dir.file(c.ref)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.content);
        // Both cases write to the same name, and -o refuses an existing file unless forced, so the
        // second case would fail without this.
        std::filesystem::remove(dir.file("raw"));
    }
    // A raw archive is not a frame, and a frame is not a raw archive.
    TpzRun r = run_tpz({"-t", dir.file("ref_b")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tpz: " + dir.file("ref_b") + ": not a tpz file\n");
}

// One thread is the reference, and eight threads and -T0 must give identical bytes. Both a picture
// and plain bytes are run, at three effort levels, since each kind is coded differently.
TEST(TpzCli, frames_are_the_same_for_every_thread_count) {
    TempDir dir;
    write_file(dir.file("p.ppm"), pixmap(300, 200, test_rgb(300, 200, 6)));
    write_file(dir.file("t.txt"), text_file(400000));
    for (const char* name : {"p.ppm", "t.txt"}) {
        for (const char* effort : {"-e1", "-e2", "-e4"}) {
            SCOPED_TRACE(std::string(name) + " " + effort);
            const TpzRun one = run_tpz({"-c", "-T1", effort, dir.file(name)});
            const TpzRun eight = run_tpz({"-c", "-T8", effort, dir.file(name)});
            const TpzRun all = run_tpz({"-c", "-T0", effort, dir.file(name)});
            EXPECT_EQ(one.status, 0);
            // Guards the comparisons below: three runs that all failed with no output would
            // otherwise count as equal.
            EXPECT_FALSE(one.out.empty());
            EXPECT_EQ(one.out, eight.out);
            EXPECT_EQ(one.out, all.out);
            RunSetup back;
            back.input = &one.out;
            EXPECT_EQ(run_tpz({"-dc"}, back).out, slurp(dir.file(name)));
        }
    }
}

TEST(TpzCli, existing_outputs_are_refused_unless_forced) {
    TempDir dir;
    write_file(dir.file("p.ppm"), PIXMAP);
    // The text stands for a file of the user's. It is no valid frame, so an overwrite would be
    // seen at once.
    write_file(dir.file("p.ppm.tpz"), "precious");
    TpzRun r = run_tpz({dir.file("p.ppm")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tpz: " + dir.file("p.ppm.tpz") + ": already exists; use -f to overwrite\n");
    EXPECT_EQ(slurp(dir.file("p.ppm.tpz")), "precious");
    // The refusal must also leave no temporary file beside the two that were there.
    EXPECT_EQ(listing(dir), (std::set<std::string>{"p.ppm", "p.ppm.tpz"}));
    r = run_tpz({"-f", dir.file("p.ppm")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(slurp(dir.file("p.ppm.tpz")), "precious");
    // Restoring over the original is refused the same way.
    r = run_tpz({"-d", dir.file("p.ppm.tpz")});
    // The original was kept by the forced compression above, so the restore finds its output name
    // taken.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tpz: " + dir.file("p.ppm") + ": already exists; use -f to overwrite\n");
    // Different content is put in place first, so that the comparison with PIXMAP can succeed only
    // if -df really replaced the file.
    write_file(dir.file("p.ppm"), "changed");
    EXPECT_EQ(run_tpz({"-df", dir.file("p.ppm.tpz")}).status, 0);
    EXPECT_EQ(slurp(dir.file("p.ppm")), PIXMAP);
}

// The steps build on each other: compressing with --rm leaves just the frame, restoring with --rm
// leaves just the pixmap, and the later parts start from that folder.
TEST(TpzCli, rm_removes_inputs_only_after_a_complete_output) {
    TempDir dir;
    write_file(dir.file("p.ppm"), PIXMAP);
    EXPECT_EQ(run_tpz({"--rm", dir.file("p.ppm")}).status, 0);
    EXPECT_EQ(listing(dir), (std::set<std::string>{"p.ppm.tpz"}));
    EXPECT_EQ(run_tpz({"-d", "--rm", dir.file("p.ppm.tpz")}).status, 0);
    EXPECT_EQ(listing(dir), (std::set<std::string>{"p.ppm"}));
    EXPECT_EQ(slurp(dir.file("p.ppm")), PIXMAP);
    // A failed restore keeps its input.
    write_file(dir.file("bad.tpz"), "not a frame");
    const TpzRun r = run_tpz({"-d", "--rm", dir.file("bad.tpz")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tpz: " + dir.file("bad.tpz") + ": not a tpz file\n");
    // The listing shows two things: bad.tpz is still there despite --rm, and no output named "bad"
    // was started and left.
    EXPECT_EQ(listing(dir), (std::set<std::string>{"p.ppm", "bad.tpz"}));
    // --rm then -k: the last one counts.
    EXPECT_EQ(run_tpz({"--rm", "-k", dir.file("p.ppm")}).status, 0);
    // Compressing needed no -f here, because the earlier restore with --rm had already removed
    // p.ppm.tpz.
    EXPECT_TRUE(file_exists(dir.file("p.ppm")));
}

TEST(TpzCli, failed_writes_leave_nothing_behind) {
    TempDir dir;
    write_file(dir.file("t.txt"), text_file(300000));
    // An output that already exists makes the failure harder: with -f it may be replaced, but the
    // old content has to survive until the new file is complete.
    write_file(dir.file("t.txt.tpz"), "old");
    RunSetup limited;
    limited.file_size_limit = 4096;
    // The limit stops the write partway, since the archive needs more than 4096 bytes. The error
    // must name the output asked for, not a temporary name.
    const TpzRun r = run_tpz({"-e1", "-f", dir.file("t.txt")}, limited);  // the byte archive: over 4 KB
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tpz: " + dir.file("t.txt.tpz") + ": File too large\n");
    EXPECT_EQ(listing(dir), (std::set<std::string>{"t.txt", "t.txt.tpz"}));
    EXPECT_EQ(slurp(dir.file("t.txt.tpz")), "old");
    // A full device, as standard output (a named device is never written).
    RunSetup into_full;
    // This prepares the child's standard output before tpz starts. Writes to /dev/full fail with
    // "No space left on device". If the setup itself fails, _exit ends the child with 127, which
    // the status check below tells from tpz's own 1.
    into_full.child_setup = [] {
        const int fd = open("/dev/full", O_WRONLY);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    };
    const TpzRun full = run_tpz({"-c", dir.file("t.txt")}, into_full);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "tpz: (stdout): No space left on device\n");
    // A folder that cannot take the temporary file.
    const TpzRun missing = run_tpz({"-o", dir.file("no/such/folder/x.tpz"), dir.file("t.txt")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "tpz: " + dir.file("no/such/folder/x.tpz") + ": No such file or directory\n");
    // After all three failures the folder is as it was at the start, with no partial output and no
    // temporary file.
    EXPECT_EQ(listing(dir), (std::set<std::string>{"t.txt", "t.txt.tpz"}));
}

TEST(TpzCli, a_signal_leaves_no_temporary_file) {
    // A handler missing for one of the three signals would be seen by its own round, each of which
    // gets a fresh folder.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        TempDir dir;
        write_file(dir.file("out.tpz"), "old");
        // tpz reads the pipe, which stays open: the signal comes while its temporary file exists.
        const std::string start = text_file(100000);
        // Keeps the test honest: a signal that arrived before the temporary file existed would
        // leave a clean folder whatever tpz did, so the run has to report that the file was seen.
        bool saw_temporary = false;
        RunSetup setup;
        setup.input = &start;
        setup.signal = sig;
        setup.signal_once_in = dir.path.string();
        setup.saw_temporary = &saw_temporary;
        // There is no input argument, so tpz reads the pipe; -o gives it a file to build and -f
        // lets it pass the existing output.
        const TpzRun r = run_tpz({"-f", "-o", dir.file("out.tpz")}, setup);
        EXPECT_TRUE(saw_temporary);
        // The shell's convention for death by a signal: 130 for SIGINT (2), 143 for SIGTERM (15)
        // and 129 for SIGHUP (1).
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(listing(dir), (std::set<std::string>{"out.tpz"}));
        EXPECT_EQ(slurp(dir.file("out.tpz")), "old");
    }
}

TEST(TpzCli, test_catches_every_single_bit_flip) {
    TempDir dir;
    // Small inputs keep the number of damaged copies low, as there is one per bit. Between them
    // they cover a plain pixmap, a PNG with a text chunk, plain bytes, and a pixmap whose
    // commented header and tail have to be kept beside the picture.
    const struct {
        const char* name;
        std::string content;
    } sources[] = {{"pic.ppm", pixmap(12, 7, test_rgb(12, 7, 5))},
                   {"pic.png", png_file(9, 5, 7, {{"tEXt", std::string("k\0v", 3)}})},
                   {"text.txt", text_file(300)},
                   {"odd.ppm", "P6\n# comment\n3 2\n255\n" + std::string(18, 'q') + "tail"}};
    // Gathers the damaged paths of all sources, so that a single tpz process tests them rather
    // than one process per bit.
    std::vector<std::string> args = {"-t"};
    std::vector<std::string> flipped;
    for (const auto& s : sources) {
        write_file(dir.file(s.name), s.content);
        ASSERT_EQ(run_tpz({dir.file(s.name)}).status, 0);
        const std::vector<uint8_t> framed = read_file(dir.file(std::string(s.name) + ".tpz"));
        // The intact frame must pass first; otherwise the errors below could not be put down to
        // the flipped bit.
        EXPECT_EQ(run_tpz({"-t", dir.file(std::string(s.name) + ".tpz")}).status, 0);
        for (size_t bit = 0; bit < 8 * framed.size(); ++bit) {
            std::vector<uint8_t> damaged = framed;
            // Bit 13, for instance, is bit 5 of byte 1 and is flipped with 0x20. The copy is made
            // anew for each bit, so exactly one bit differs from the good frame.
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            const std::string path = dir.file(std::string(s.name) + "." + std::to_string(bit) + ".tpz");
            write_file(path, damaged);
            args.push_back(path);
        }
    }
    const TpzRun r = run_tpz(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Every damaged file has its line, in order.
    size_t at = 0;
    // Starts at 1 because args[0] is -t. `at` stays at the beginning of the line that belongs to
    // args[i], so a damaged file that passed unnoticed shifts the lines and fails at its own name.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string head = "tpz: " + args[i] + ": ";
        ASSERT_EQ(r.err.compare(at, head.size(), head), 0) << args[i];
        at = r.err.find('\n', at) + 1;
    }
    // The walk has to end exactly at the end of the output, which rules out extra lines.
    EXPECT_EQ(at, r.err.size());
}

TEST(TpzCli, list_shows_one_line_per_archive) {
    TempDir dir;
    write_file(dir.file("p.ppm"), PIXMAP);
    write_file(dir.file("t.txt"), text_file(5000));
    // The ICC figure in the listing is the size of the whole chunk data: one byte for the name
    // "p", two zero bytes and 40 more make the 43 B expected below. The text chunk needs an
    // explicit length because its data contains a zero byte.
    write_file(dir.file("i.png"), png_file(20, 10, 2, {{"iCCP", "p" + std::string(2, '\0') + std::string(40, 'z')},
                                                        {"tEXt", std::string("a\0b", 3)}}));
    for (const char* f : {"p.ppm", "t.txt", "i.png"}) ASSERT_EQ(run_tpz({dir.file(f)}).status, 0);
    const TpzRun r = run_tpz({"-l", dir.file("p.ppm.tpz"), dir.file("t.txt.tpz"), dir.file("i.png.tpz")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto ratio = [](double a, double b) {
        char text[64];
        std::snprintf(text, sizeof text, "%.3f", a / b);
        return std::string(text);
    };
    // The sizes are kept as doubles for the divisions. Whole numbers of this size are exact in a
    // double, so casting them back for the printed byte counts loses nothing.
    const double p = static_cast<double>(read_file(dir.file("p.ppm.tpz")).size());
    const double t = static_cast<double>(read_file(dir.file("t.txt.tpz")).size());
    const double i = static_cast<double>(read_file(dir.file("i.png.tpz")).size());
    const double png_size = static_cast<double>(read_file(dir.file("i.png")).size());
    // The tile size is the archive's own choice: read it from the archive inside the frame.
    auto tiles = [&](const char* name) {
        // The frame reader reports where the archive lies inside the file, and image_info is then
        // given just that part.
        const std::vector<uint8_t> framed = read_file(dir.file(name));
        tilepress::FrameInfo frame;
        tilepress::ImageInfo image;
        // EXPECT is used because the lambda returns a value; gtest's ASSERT macros return without
        // one and would not compile here.
        EXPECT_TRUE(tilepress::read_frame(framed.data(), framed.size(), frame, name).ok);
        EXPECT_TRUE(tilepress::image_info(framed.data() + frame.archive_offset, frame.archive_size, image).ok);
        return std::to_string(image.tile_width) + "x" + std::to_string(image.tile_height);
    };
    char bpp_p[32], bpp_i[32];
    // Bits per pixel counts the whole .tpz file, frame included, over the picture's pixels: 1500
    // bytes for 40 x 30 = 1200 pixels would print 10.000.
    std::snprintf(bpp_p, sizeof bpp_p, "%.3f", 8 * p / (40 * 30));
    std::snprintf(bpp_i, sizeof bpp_i, "%.3f", 8 * i / (20 * 10));
    // Ratios are taken against the file that was given, so the PNG's line divides the size of the
    // PNG file, not of its unpacked pixels. A line for plain bytes has neither tiles nor bits per
    // pixel.
    const std::string expected =
        dir.file("p.ppm.tpz") + ": image (P6) 40x30, tiles " + tiles("p.ppm.tpz") + ", " + std::to_string(PIXMAP.size()) + " -> " +
        std::to_string(static_cast<size_t>(p)) + " bytes, ratio " + ratio(PIXMAP.size(), p) + ", " + bpp_p + " bpp\n" +
        dir.file("t.txt.tpz") + ": bytes, 5000 -> " + std::to_string(static_cast<size_t>(t)) + " bytes, ratio " +
        ratio(5000, t) + "\n" + dir.file("i.png.tpz") + ": image (PNG) 20x10, tiles " + tiles("i.png.tpz") + ", " +
        std::to_string(static_cast<size_t>(png_size)) + " -> " + std::to_string(static_cast<size_t>(i)) +
        " bytes, ratio " + ratio(png_size, i) + ", " + bpp_i + " bpp, ICC 43 B, 1 text chunk, PNG rebuilt exactly\n";
    EXPECT_EQ(r.out, expected);
    // Not a frame: an error line, the others still listed.
    const TpzRun bad = run_tpz({"-l", dir.file("p.ppm"), dir.file("t.txt.tpz")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "tpz: " + dir.file("p.ppm") + ": not a tpz file\n");
    // The good file is listed on standard output although the file before it failed, while the
    // status still reports the failure.
    EXPECT_EQ(bad.out.rfind(dir.file("t.txt.tpz") + ": bytes, 5000 -> ", 0), 0u);
}

TEST(TpzCli, verbose_lines_give_the_ratio_and_bits_per_pixel_of_the_list) {
    // -v compressing and restoring: "<in> -> <out> bytes, ratio <file / tpz>[, <bpp> bpp], ..."
    // with the same figures as -l, against the file as given.
    TempDir dir;
    write_file(dir.file("p.ppm"), PIXMAP);
    write_file(dir.file("t.txt"), text_file(5000));
    for (const char* f : {"p.ppm", "t.txt"}) {
        SCOPED_TRACE(f);
        const std::string in = dir.file(f), packed = in + ".tpz";
        const TpzRun c = run_tpz({"-v", in});
        ASSERT_EQ(c.status, 0);
        const size_t original = read_file(in).size(), stored = read_file(packed).size();
        char figures[96];
        // The pixmap has a figure for bits per pixel and the text does not. Both strings end in ",
        // " because more follows them on a verbose line.
        if (std::string(f) == "p.ppm")
            std::snprintf(figures, sizeof figures, "ratio %.3f, %.3f bpp, ", static_cast<double>(original) / stored,
                          8.0 * static_cast<double>(stored) / (40 * 30));
        else
            std::snprintf(figures, sizeof figures, "ratio %.3f, ", static_cast<double>(original) / stored);
        const std::string sizes = std::to_string(original) + " -> " + std::to_string(stored) + " bytes, ";
        EXPECT_EQ(c.err.rfind("tpz: " + in + ": " + sizes + figures, 0), 0u) << c.err;
        const TpzRun l = run_tpz({"-l", packed});
        // In the listing these figures end the line, so the trailing ", " is cut off and a newline
        // takes its place. Finding the same string shows that both outputs round alike.
        EXPECT_NE(l.out.find(std::string(figures).substr(0, std::strlen(figures) - 2) + "\n"), std::string::npos) << l.out;
        // The input is still there under its own name, so the restored file gets another one.
        const TpzRun d = run_tpz({"-d", "-v", "-o", in + ".back", packed});
        ASSERT_EQ(d.status, 0);
        // The byte counts change places when restoring, but the ratio does not turn over: it
        // remains the file's size over the .tpz size in both directions.
        const std::string back = std::to_string(stored) + " -> " + std::to_string(original) + " bytes, ";
        EXPECT_EQ(d.err.rfind("tpz: " + packed + ": " + back + figures, 0), 0u) << d.err;
    }
}

// The samples of a PNG as tpz's reader gives them (checked against libpng in tpz_png_test).
std::vector<uint8_t> png_samples(const std::string& bytes, uint32_t& channels, uint32_t& depth) {
    tilepress::detail::PngPicture p;
    // A failed read is recorded but does not end the function, which has to return a value. The
    // channel and depth results come from the picture as the reader filled it in.
    EXPECT_TRUE(tilepress::detail::read_png(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), true, p, "p").ok);
    channels = p.channels;
    depth = p.depth;
    return p.samples;
}

TEST(TpzCli, pngs_of_every_kind_come_back_as_the_same_png) {
    TempDir dir;
    auto fixture = [](int colour, int depth, int w, int h, int per_pixel) {
        PngFixture f;
        f.width = w;
        f.height = h;
        f.colour = colour;
        f.depth = depth;
        // A PNG row takes whole bytes, so the bits are rounded up: 40 grey pixels at 1 bit take 5
        // bytes, 40 palette indices at 4 bits take 20, and 40 RGBA pixels at 16 bits take 320.
        const size_t row = (static_cast<size_t>(w) * per_pixel * depth + 7) / 8;
        f.samples.resize(row * h);
        for (int y = 0; y < h; ++y)
            for (size_t i = 0; i < row; ++i) f.samples[y * row + i] = static_cast<uint8_t>(i * 3 + y * 5 + (i * y) % 7);
        return f;
    };
    PngFixture palette = fixture(PNG_COLOR_TYPE_PALETTE, 4, 40, 30, 1);
    // Sixteen entries cover all values of a 4-bit index, so whatever the pattern puts into the
    // samples is a valid colour.
    for (int e = 0; e < 16; ++e) palette.palette.push_back(png_color{static_cast<png_byte>(e * 16), 3, static_cast<png_byte>(255 - e)});
    // Transparency for the first two entries only; PNG treats the remaining ones as opaque. Having
    // any at all is what makes the listing expect RGBA for this palette picture.
    palette.trns = {0, 128};
    PngFixture animated = fixture(PNG_COLOR_TYPE_RGB_ALPHA, 8, 40, 30, 4);
    // Chunks of an animated PNG. The picture coder deals with the default image, and these have to
    // come back unchanged around it; the `true` places the last one after the image data.
    animated.chunks = {{"acTL", std::string("\0\0\0\x01\0\0\0\0", 8)},
                       {"fcTL", std::string(26, '\0')},
                       {"fdAT", std::string("\0\0\0\x02 a later frame's data", 26), true}};
    const struct {
        const char* name;
        PngFixture fixture;
        // The kind describes the samples as they are coded, which may differ from the file: 1-bit
        // grey is listed as 8-bit, and the palette picture as RGBA.
        const char* kind;  // as -l says it
    } cases[] = {{"grey1.png", fixture(PNG_COLOR_TYPE_GRAY, 1, 40, 30, 1), "grey 8-bit"},
                 {"grey16.png", fixture(PNG_COLOR_TYPE_GRAY, 16, 40, 30, 1), "grey 16-bit"},
                 {"grey_alpha.png", fixture(PNG_COLOR_TYPE_GRAY_ALPHA, 8, 40, 30, 2), "grey+alpha 8-bit"},
                 {"rgb16.png", fixture(PNG_COLOR_TYPE_RGB, 16, 40, 30, 3), "RGB 16-bit"},
                 {"rgba.png", fixture(PNG_COLOR_TYPE_RGB_ALPHA, 8, 40, 30, 4), "RGBA 8-bit"},
                 {"rgba16.png", fixture(PNG_COLOR_TYPE_RGB_ALPHA, 16, 40, 30, 4), "RGBA 16-bit"},
                 {"palette.png", palette, "RGBA 8-bit"},
                 {"animated.png", animated, "RGBA 8-bit"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = encode_png(c.fixture);
        ASSERT_FALSE(bytes.empty());
        const std::string path = dir.file(c.name);
        write_file(path, bytes);
        for (const bool as_picture : {true, false}) {
            SCOPED_TRACE(as_picture ? "picture" : "as chosen");
            // The second round needs -f because the first one has left its .tpz file. --image
            // forces coding as a picture; without it tpz chooses between the picture and the file
            // as it is.
            TpzRun r = run_tpz(as_picture ? std::vector<std::string>{"-f", "--image", path} : std::vector<std::string>{"-f", path});
            ASSERT_EQ(r.status, 0) << r.err;
            r = run_tpz({"-l", path + ".tpz"});
            const bool kept = r.out.find(": bytes (PNG kept as it is), ") != std::string::npos;
            EXPECT_TRUE(kept || r.out.find(std::string("image (PNG, ") + c.kind + ")") != std::string::npos) << r.out;
            // A forced picture must not fall back to the kept file, which makes sure that every
            // kind in the table goes through the picture path at least once.
            EXPECT_FALSE(as_picture && kept);
            // Never bigger: a kept PNG costs the frame's header and the byte archive's few bytes.
            if (!as_picture) {
                EXPECT_LE(slurp(path + ".tpz").size(), bytes.size() + 64);
            }
            const TpzRun back = run_tpz({"-dc", path + ".tpz"});
            ASSERT_EQ(back.status, 0);
            // A kept file is stored as bytes, so the strict comparison applies, and the checks of
            // chunks and samples would add nothing.
            if (kept) {
                EXPECT_EQ(back.out, bytes);
                continue;
            }
            // Coded: every chunk but the image data is the same, and so are the samples.
            std::vector<PngChunk> want = png_chunks(bytes), got = png_chunks(back.out);
            // The image data is compressed anew when a coded PNG is written back, so its IDAT
            // chunks may differ in content and number. They are taken out of both lists before the
            // comparison.
            want.erase(std::remove_if(want.begin(), want.end(), [](const PngChunk& k) { return k.type == "IDAT"; }), want.end());
            got.erase(std::remove_if(got.begin(), got.end(), [](const PngChunk& k) { return k.type == "IDAT"; }), got.end());
            // Has to stop the test on a mismatch, because the loop indexes both lists by the same
            // i.
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got[i].type, want[i].type) << i;
                EXPECT_EQ(got[i].data, want[i].data) << i;
            }
            uint32_t ch0 = 0, d0 = 0, ch1 = 0, d1 = 0;
            // The two calls may run in either order, which is harmless as they fill separate
            // variables. ch0, the original's channel count, is used for the pixmap type below.
            EXPECT_EQ(png_samples(back.out, ch1, d1), png_samples(bytes, ch0, d0));
            // Restored to a pixmap name: P5, P6 or P7 with the samples.
            const std::string pnm = dir.file(std::string(c.name) + ".pnm");
            ASSERT_EQ(run_tpz({"-df", "-o", pnm, path + ".tpz"}).status, 0);
            const std::string restored = slurp(pnm);
            // One channel makes a P5 and three make a P6. Two or four channels include alpha,
            // which neither format can hold, so they need a P7.
            const char magic = ch0 == 1 ? '5' : ch0 == 3 ? '6' : '7';
            EXPECT_EQ(restored.substr(0, 2), std::string("P") + magic);
        }
    }
}

TEST(TpzCli, never_bigger_keeps_the_file_when_coding_does_not_pay_and_codes_it_when_it_does) {
    TempDir dir;
    // A flat two-colour palette picture: deflate's matches beat per-tile prediction.
    PngFixture flat;
    flat.width = 64;
    flat.height = 64;
    flat.colour = PNG_COLOR_TYPE_PALETTE;
    flat.depth = 1;
    flat.palette = {png_color{0, 0, 0}, png_color{255, 255, 255}};
    // One bit per pixel: 64 pixels make 8 bytes a row, for 64 rows. Zero bits select the first,
    // black entry.
    flat.samples.assign(8 * 64, 0);
    // Byte 3 of a row holds pixels 24 to 31, leftmost in the highest bit, so 0xF0 turns pixels 24
    // to 27 white: a bar of 4 x 20 pixels on black.
    for (int y = 20; y < 40; ++y) flat.samples[y * 8 + 3] = 0xF0;
    // A photograph-like RGB picture: smooth, with noise that deflate cannot find matches in.
    PngFixture smooth;
    smooth.width = 96;
    smooth.height = 64;
    smooth.samples = test_rgb(96, 64, 5);
    const struct {
        const char* name;
        std::string bytes;
        bool kept;
    } cases[] = {{"flat.png", encode_png(flat), true},
                 {"smooth.png", encode_png(smooth), false},
                 // A flat pixmap with a long tail: zstd of the whole file beats the picture and
                 // its tail (51 bytes against 271).
                 {"flat.ppm", pixmap(64, 64, std::vector<uint8_t>(3 * 64 * 64, 7)) + std::string(20000, 'x'), true},
                 {"smooth.ppm", pixmap(96, 64, test_rgb(96, 64, 5)), false},
                 {"tiny.ppm", pixmap(2, 2, std::vector<uint8_t>(12, 9)), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        write_file(path, c.bytes);
        const TpzRun r = run_tpz({"-v", path});
        ASSERT_EQ(r.status, 0);
        // The verbose line and the listing have to agree on the choice, and the table says which
        // one is right for each file.
        EXPECT_EQ(r.err.find("kept as it is (coded picture ") != std::string::npos, c.kept) << r.err;
        const std::string framed = slurp(path + ".tpz");
        EXPECT_LE(framed.size(), c.bytes.size() + 64);
        const TpzRun listed = run_tpz({"-l", path + ".tpz"});
        EXPECT_EQ(listed.out.find(" kept as it is), ") != std::string::npos, c.kept) << listed.out;
        // Byte 4 follows the four magic bytes and is the format version, the same byte that the
        // damaged-frame test changes to get an unknown version.
        EXPECT_EQ(framed[4], 3) << "the small header, at the default effort";
        // The restore writes to this name without -f, so the input has to be gone first.
        std::filesystem::remove(path);
        ASSERT_EQ(run_tpz({"-d", path + ".tpz"}).status, 0);
        // A kept file and a pixmap come back byte for byte; a coded PNG with its pixels.
        const std::string back = slurp(path);
        // A 'P' at the start marks the pixmaps, since a PNG begins with another byte. Comparing
        // inside EXPECT_TRUE means a failure does not print the whole files.
        if (c.kept || c.bytes[0] == 'P') {
            EXPECT_TRUE(back == c.bytes);
        } else {
            uint32_t ch = 0, d = 0;
            EXPECT_TRUE(png_samples(back, ch, d) == png_samples(c.bytes, ch, d));
        }
    }
}

TEST(TpzCli, a_png_chunk_with_a_wrong_crc_is_refused_and_data_after_iend_is_kept) {
    TempDir dir;
    const std::string nul(1, '\0');
    std::string png = png_file(30, 20, 2, {{"tEXt", "Title" + nul + "crc test"}});
    // A chunk is laid out as length, type, data and CRC. The search finds the type, and four bytes
    // back is the length field where the chunk starts.
    const size_t text = png.find("tEXt") - 4;
    std::string bad = png;
    // Four bytes of length and four of type come first, so offset 10 is the third data byte: the
    // 't' of "Title" turns into 'u'. Length and type stay intact, which leaves the CRC as the one
    // thing that is wrong.
    bad[text + 10] ^= 0x01;  // in the chunk's data: its CRC no longer matches
    write_file(dir.file("bad.png"), bad);
    TpzRun r = run_tpz({dir.file("bad.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tpz: " + dir.file("bad.png") + ": damaged PNG (CRC of chunk tEXt)\n");
    EXPECT_FALSE(file_exists(dir.file("bad.png.tpz")));
    // --bytes keeps such a file as it is, wrong CRC and all.
    ASSERT_EQ(run_tpz({"--bytes", dir.file("bad.png")}).status, 0);
    // Taken as bytes the file is not parsed as a PNG, so the same wrong CRC is no obstacle and
    // comes back with the rest.
    EXPECT_EQ(run_tpz({"-dc", dir.file("bad.png.tpz")}).out, bad);
    // Bytes after IEND come back after IEND, coded as a picture or kept as the file.
    const std::string tail = png + "appended: " + std::string(300, 'z');
    write_file(dir.file("tail.png"), tail);
    // -f is already given in the command below, so the second round adds nothing to it and tests
    // what tpz chooses by default.
    for (const char* how : {"--image", "-f"}) {
        SCOPED_TRACE(how);
        ASSERT_EQ(run_tpz({"-f", how, dir.file("tail.png")}).status, 0);
        r = run_tpz({"-dc", dir.file("tail.png.tpz")});
        EXPECT_EQ(r.status, 0);
        // The tail is 310 bytes: ten for "appended: " and 300 letters. Cutting it off must leave a
        // PNG whose last chunk is IEND, so nothing may slip in between.
        EXPECT_EQ(r.out.substr(r.out.size() - 310), "appended: " + std::string(300, 'z'));
        EXPECT_EQ(png_chunks(r.out.substr(0, r.out.size() - 310)).back().type, "IEND");
    }
}

TEST(TpzCli, outputs_get_the_inputs_mode_and_time) {
    TempDir dir;
    write_file(dir.file("p.ppm"), PIXMAP);
    // An unusual mode, so that an output created with ordinary default permissions would not match
    // by chance.
    ASSERT_EQ(chmod(dir.file("p.ppm").c_str(), 0640), 0);
    // Access and modification time of the input; the modification time must reach both outputs.
    const struct timespec stamps[2] = {{1500000000, 0}, {1600000000, 250000001}};
    // The nanoseconds end in 1, a digit that is lost if the time is copied in microseconds, so the
    // check below demands full precision.
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("p.ppm").c_str(), stamps, 0), 0);
    ASSERT_EQ(run_tpz({dir.file("p.ppm")}).status, 0);
    // With the original gone, the restored p.ppm can take its mode and time only from the .tpz
    // file, which must therefore have received them first.
    std::filesystem::remove(dir.file("p.ppm"));
    ASSERT_EQ(run_tpz({"-d", dir.file("p.ppm.tpz")}).status, 0);
    for (const char* name : {"p.ppm.tpz", "p.ppm"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0);
        // The mask removes the file type bits that st_mode also holds and keeps the permission and
        // special bits.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << name;
        EXPECT_EQ(st.st_mtim.tv_nsec, 250000001) << name;
    }
}

TEST(TpzCli, refuses_the_input_as_output_and_wrong_suffixes) {
    TempDir dir;
    write_file(dir.file("p.ppm"), PIXMAP);
    // The two names differ but lead to one file, so comparing paths would not notice. With -f,
    // writing to the link could destroy the input.
    std::filesystem::create_symlink(dir.file("p.ppm"), dir.file("p.ppm.tpz"));
    TpzRun r = run_tpz({"-f", dir.file("p.ppm")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tpz: " + dir.file("p.ppm.tpz") + ": is both the input and the output\n");
    r = run_tpz({"-f", "-o", dir.file("p.ppm"), dir.file("p.ppm")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tpz: " + dir.file("p.ppm") + ": is both the input and the output\n");
    EXPECT_EQ(slurp(dir.file("p.ppm")), PIXMAP);
    // Removes the link so that the name is free and the ordinary compression below can create a
    // real .tpz file.
    std::filesystem::remove(dir.file("p.ppm.tpz"));
    ASSERT_EQ(run_tpz({dir.file("p.ppm")}).status, 0);
    r = run_tpz({dir.file("p.ppm.tpz")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tpz: " + dir.file("p.ppm.tpz") + ": already has .tpz suffix -- unchanged\n");
    // Restoring derives the output's name by dropping .tpz. A name without it leaves nothing to
    // derive, so tpz asks for -o or -c.
    r = run_tpz({"-d", dir.file("p.ppm")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tpz: " + dir.file("p.ppm") + ": does not end in .tpz; use -o or -c to name the output\n");
    r = run_tpz({"-d", dir.file("missing.tpz")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tpz: " + dir.file("missing.tpz") + ": No such file or directory\n");
    EXPECT_EQ(listing(dir), (std::set<std::string>{"p.ppm", "p.ppm.tpz"}));
}

TEST(TpzCli, damaged_frames_are_refused_with_nothing_written) {
    TempDir dir;
    write_file(dir.file("p.ppm"), PIXMAP);
    // Effort 1's frame checks its bytes before the pixels; the small header's one checksum shows
    // the same damage as a content that does not match.
    for (const char* effort : {"-e1", "-e2"})
    for (const auto& c : [&] {
        // The lambda runs once per effort, ahead of the loop over its cases, and damages copies of
        // a frame made at that effort. -f is needed because the second effort writes to the same
        // name.
        EXPECT_EQ(run_tpz({effort, "-f", "-o", dir.file("good.tpz"), dir.file("p.ppm")}).status, 0);
        const std::vector<uint8_t> good = read_file(dir.file("good.tpz"));
        std::vector<uint8_t> version = good;
        version[4] = 0x7f;
        std::vector<uint8_t> pixels = good;
        // The last byte lies behind the headers, so the frame still parses and just a checksum can
        // reveal the change.
        pixels[pixels.size() - 1] ^= 0x01;
        const bool small = std::string(effort) == "-e2";
        struct Case {
            std::string name;
            std::vector<uint8_t> bytes;
            std::string reason;
        };
        // A frame cut by nine bytes, an unknown version, a flipped bit and a file of three bytes,
        // shorter than the magic. Each has to give its own reason, not a general failure.
        return std::vector<Case>{
            {"cut.tpz", std::vector<uint8_t>(good.begin(), good.end() - 9), "cut short"},
            {"version.tpz", version, "unknown tpz format version"},
            {"flip.tpz", pixels,
             small ? "restored content does not match its checksum" : "damaged frame (frame checksum mismatch)"},
            {"text.tpz", {'h', 'i', '\n'}, "not a tpz file"}};
    }()) {
        SCOPED_TRACE(c.name + " " + effort);
        write_file(dir.file(c.name), c.bytes);
        for (const char* op : {"-d", "-t"}) {
            const TpzRun r = run_tpz({op, dir.file(c.name)});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "tpz: " + dir.file(c.name) + ": " + c.reason + "\n");
        }
        // Drops the four characters of ".tpz", which gives the name that -d would have written to,
        // such as "cut" for cut.tpz.
        const std::string restored = dir.file(c.name).substr(0, dir.file(c.name).size() - 4);
        EXPECT_FALSE(file_exists(restored));
    }
}

TEST(TpzCli, pixmaps_come_back_byte_for_byte) {
    TempDir dir;
    const std::vector<uint8_t> rgb = test_rgb(6, 4, 11);
    // The samples as a string, so they can be joined between a header and a tail: 6 x 4 pixels of
    // three bytes make 72 bytes.
    const std::string px(rgb.begin(), rgb.end());
    const struct {
        const char* name;
        std::string content;
        const char* kept;  // what -l says the frame keeps ("" for nothing)
    } cases[] = {
        {"canonical", "P6\n6 4\n255\n" + px, ""},
        {"comments", "P6\n# made by a scanner\n# second line\n6 4\n255\n" + px, ", exact pixmap header"},
        {"whitespace", "P6 \t6\r\n\n  4   255\t" + px, ", exact pixmap header"},
        {"two_pixmaps", "P6\n6 4\n255\n" + px + "P6\n1 1\n255\nxyz", ", 14 B after the pixels"},  // 11 + 3
        {"garbage", "P6\n#c\n6 4\n255\n" + px + std::string(3000, '\x5a') + "end",
         ", exact pixmap header, 3.0 KB after the pixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".ppm");
        write_file(path, c.content);
        ASSERT_EQ(run_tpz({"--image", path}).status, 0);  // coded as a picture, though bytes are smaller
        const TpzRun listed = run_tpz({"-l", path + ".tpz"});
        EXPECT_EQ(listed.status, 0);
        const std::string line_end = std::string(c.kept) + "\n";
        // Compares the end of the line, because the sizes and ratio before it depend on the coder.
        EXPECT_EQ(listed.out.compare(listed.out.size() - line_end.size(), line_end.size(), line_end), 0) << listed.out;
        EXPECT_NE(listed.out.find("image (P6) 6x4"), std::string::npos) << listed.out;
        const TpzRun back = run_tpz({"-dc", path + ".tpz"});
        EXPECT_EQ(back.status, 0);
        EXPECT_EQ(back.err, "");
        EXPECT_EQ(back.out, c.content);
        // --strip keeps the pixels and what follows them, with the plain header.
        const TpzRun stripped = run_tpz({"-c", "--strip", path});
        write_file(dir.file("s.tpz"), stripped.out);
        const TpzRun plain = run_tpz({"-dc", dir.file("s.tpz")});
        // The plain header is 11 bytes: three for "P6", four for "6 4" and four for "255",
        // newlines included. The pixels must therefore start at offset 11, whatever the original
        // header looked like.
        EXPECT_EQ(plain.out.substr(0, 11), "P6\n6 4\n255\n");
        EXPECT_EQ(plain.out.substr(11, px.size()), px);
    }
}

TEST(TpzCli, png_metadata_is_kept_written_back_and_dropped_with_a_notice) {
    TempDir dir;
    const std::string nul(1, '\0');
    // The counts expected below follow from this list. The ICC data is 5 + 1 + 1 + 10 = 17 bytes
    // and the EXIF data 10, iTXt and the two tEXt chunks are the three text chunks, and pHYs is
    // the other one: six in all. Explicit lengths are needed where the data contains zero bytes.
    const std::vector<PngChunk> chunks = {
        {"iCCP", "small" + nul + nul + std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10)},
        {"eXIf", std::string("II\x2a\x00\x08\x00\x00\x00\x00\x00", 10)},
        {"iTXt", "XML:com.adobe.xmp" + nul + nul + nul + nul + "<x:xmpmeta xmlns:x='adobe:ns:meta/'></x:xmpmeta>"},
        {"tEXt", "Software" + nul + "tpz test"},
        {"pHYs", std::string("\x00\x00\x0e\xc4\x00\x00\x0e\xc4\x01", 9)},
        {"tEXt", "Comment" + nul + "after the image data", true},
    };
    const std::string png = png_file(17, 6, 4, chunks);
    write_file(dir.file("m.png"), png);
    ASSERT_EQ(run_tpz({"--image", dir.file("m.png")}).status, 0);
    // Restored as PNG: the same chunks, in the same places, and the same pixels.
    TpzRun r = run_tpz({"-d", dir.file("m.png.tpz"), "-o", dir.file("back.png")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string back = slurp(dir.file("back.png"));
    // ancillary_chunks also reports whether a chunk stood before or after the image data, so the
    // loop can check the place as well as the content.
    const std::vector<PngChunk> kept = ancillary_chunks(back);
    ASSERT_EQ(kept.size(), chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(kept[i].type, chunks[i].type) << i;
        EXPECT_EQ(kept[i].data, chunks[i].data) << i;
        EXPECT_EQ(kept[i].after_image, chunks[i].after_image) << i;
    }
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(decode_png_rgb(back, w, h, rgb));
    EXPECT_EQ(rgb, test_rgb(17, 6, 4));
    // Restored as P6: the pixels, and one notice (none with -q).
    r = run_tpz({"-d", dir.file("m.png.tpz"), "-o", dir.file("back.ppm")});
    EXPECT_EQ(r.status, 0);
    // A P6 file has no room for the chunks, so they are dropped with a notice that counts them. It
    // is not an error, and the status stays 0.
    EXPECT_EQ(r.err, "tpz: " + dir.file("m.png.tpz") + ": PNG metadata dropped in a pixmap (6 chunks)\n");
    EXPECT_EQ(slurp(dir.file("back.ppm")), pixmap(17, 6, rgb));
    r = run_tpz({"-dq", dir.file("m.png.tpz"), "-o", dir.file("quiet.ppm")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(dir.file("quiet.ppm")), pixmap(17, 6, rgb));
    // -c writes what the implied name (m.png) holds: a PNG with its chunks.
    r = run_tpz({"-dc", dir.file("m.png.tpz")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ancillary_chunks(r.out).size(), chunks.size());
    // -l tells what the frame keeps; --strip keeps none of it.
    r = run_tpz({"-l", dir.file("m.png.tpz")});
    EXPECT_NE(r.out.find(", ICC 17 B, EXIF 10 B, 3 text chunks, 1 other chunk, PNG rebuilt exactly\n"), std::string::npos) << r.out;
    ASSERT_EQ(run_tpz({"--strip", "-o", dir.file("bare.tpz"), dir.file("m.png")}).status, 0);
    r = run_tpz({"-d", "-o", dir.file("bare.png"), dir.file("bare.tpz")});
    EXPECT_EQ(r.status, 0);
    // Checked before the pixels are decoded again, because stripping must take away the metadata
    // and still leave the same picture.
    EXPECT_TRUE(ancillary_chunks(slurp(dir.file("bare.png"))).empty());
    ASSERT_TRUE(decode_png_rgb(slurp(dir.file("bare.png")), w, h, rgb));
    EXPECT_EQ(rgb, test_rgb(17, 6, 4));
}

TEST(TpzCli, a_damaged_metadata_record_is_caught_by_the_content_checksum) {
    TempDir dir;
    // The first input has a PNG chunk to keep, the second a commented pixmap header and a tail, so
    // both give the frame at least one record to damage.
    const std::vector<PngChunk> chunks = {{"tEXt", std::string("Title\0picture", 13)}};
    write_file(dir.file("m.png"), png_file(8, 8, 9, chunks));
    write_file(dir.file("c.ppm"), "P6\n# comment\n2 1\n255\nabcdef" + std::string("tail"));
    for (const char* name : {"m.png", "c.ppm"}) {
        SCOPED_TRACE(name);
        const std::string framed_path = dir.file(std::string(name) + ".tpz");
        ASSERT_EQ(run_tpz({"--image", dir.file(name)}).status, 0);
        const std::vector<uint8_t> framed = read_file(framed_path);
        // A frame whose own checksum is right but whose first record was changed: only the
        // content checksum can tell.
        tilepress::FrameInfo info;
        // Fills `info` with what the frame says, including its content checksum and records, and
        // with the archive's place inside the buffer.
        ASSERT_TRUE(tilepress::read_frame(framed.data(), framed.size(), info, name).ok);
        ASSERT_FALSE(info.records.empty());
        // Changes one bit in memory while info.content_checksum keeps the value for the original
        // data. wrap_frame then builds a consistent frame around the two, which no longer belong
        // together.
        info.records[0].data.back() ^= 0x20;
        std::vector<uint8_t> forged;
        ASSERT_TRUE(tilepress::wrap_frame(info, framed.data() + info.archive_offset, info.archive_size, forged).ok);
        write_file(dir.file("forged.tpz"), forged);
        for (const char* op : {"-t", "-d"}) {
            const TpzRun r = run_tpz({op, dir.file("forged.tpz")});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "tpz: " + dir.file("forged.tpz") + ": restored content does not match its checksum\n");
        }
        // The -d round would have written to "forged". The mismatch is found from the restored
        // content, yet no output may remain under that name.
        EXPECT_FALSE(file_exists(dir.file("forged")));
    }
}

TEST(TpzCli, compressed_data_is_not_written_to_a_terminal) {
    TempDir dir;
    write_file(dir.file("t.txt"), text_file(100));
    int leader = -1, follower = -1;
    // A pseudo-terminal gives the child a standard output that really is a terminal, which a pipe
    // or a file would not.
    ASSERT_EQ(openpty(&leader, &follower, nullptr, nullptr, nullptr), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(follower, STDOUT_FILENO);
        // Error messages go to a file, which keeps them apart from the terminal and lets the
        // parent read them after the child has ended.
        if (std::freopen(dir.file("err").c_str(), "wb", stderr) == nullptr) _exit(127);
        // execv wants an array of writable char pointers ended by a null, so the arguments are
        // kept in strings that live until the call.
        std::string exe = TPZ_EXE, arg = "-c", file = dir.file("t.txt");
        char* argv[] = {exe.data(), arg.data(), file.data(), nullptr};
        execv(exe.c_str(), argv);
        // Reached only if execv fails. _exit leaves at once, so the forked copy does not carry on
        // with the tests or run the parent's exit handlers.
        _exit(127);
    }
    // The child has its own copy of this end, so the parent can give up its own.
    close(follower);
    int raw = 0;
    waitpid(pid, &raw, 0);
    // The leader stays open until the child has ended, as closing it earlier would hang up the
    // terminal under the running program.
    close(leader);
    // A failed setup or start in the child ends with 127, so it cannot be mistaken for the
    // refusal's status 1.
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_EQ(slurp(dir.file("err")),
              "tpz: " + dir.file("t.txt") + ": compressed data not written to a terminal; use -f to force\n");
}
