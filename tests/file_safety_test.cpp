// What the command does to the files it is given when something goes wrong: an input that is not
// a byte archive, failed writes, the same file as input and output, endless and oversized inputs.
// Every case runs the real executable and looks at the files afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "capped_run.hpp"
#include "test_support.hpp"

using namespace test_support;

namespace {

// Output files are seeded with this text before a run. Finding it unchanged afterwards proves that
// the program never opened the file for writing, and finding no file proves that the program
// removed it. The tests below tell these two outcomes apart for each kind of failure.
const std::vector<uint8_t> OLD_CONTENT = bytes_of("content the user had before\n");

// Only the first "%s" is replaced, and a format without one comes back unchanged. The path is
// inserted as plain text, so a percent sign in it has no effect.
std::string message(const char* format, const std::string& path) {
    std::string m = format;
    const auto at = m.find("%s");
    if (at != std::string::npos) m.replace(at, 2, path);
    return m;
}

// Joins the parts in order, which lets a test build an archive record by record. An empty part
// adds nothing.
std::vector<uint8_t> cat(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A P6 pixmap of `width` x `height`: noise when `noisy`, else a smooth gradient.
std::vector<uint8_t> pixmap(int width, int height, bool noisy) {
    // For 40 x 30 the header is 13 bytes and the samples 3600, so the whole file has 3613 bytes.
    std::vector<uint8_t> out = bytes_of("P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n");
    // The fixed seed makes a noisy picture the same on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    // Samples go out row by row with the three channels of a pixel side by side, as P6 requires.
    // The cast wraps the gradient modulo 256: a 40 x 30 picture peaks at 39 + 58 + 80 = 177 and
    // never wraps, while one 65535 wide wraps many times.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) out.push_back(static_cast<uint8_t>(noisy ? rng() : x + 2 * y + 40 * c));
    return out;
}

// The same size and seed give the same bytes on every call, so different tests can rebuild equal
// data.
std::vector<uint8_t> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Runs the executable, expecting success, and returns the file it wrote.
std::vector<uint8_t> made_by(const std::vector<std::string>& args, const std::string& output) {
    // A failed run is recorded with EXPECT because the fatal ASSERT macros only compile in
    // functions returning void. The test therefore carries on after a failure here, with whatever
    // the read returns.
    const RunResult r = run_tilepress(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(output);
}

bool is_symlink(const std::string& path) {
    struct stat info {};
    // lstat looks at the link itself, whereas stat would follow it and describe the target. A
    // missing path gives false.
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Small enough that each output in the failed-write test passes it: the smallest, made from 64 x
// 64 noise, starts from 12288 sample bytes.
constexpr rlim_t FILE_SIZE_LIMIT = 4096;

// Child setup: files may not grow past FILE_SIZE_LIMIT, and a write past it fails with EFBIG
// instead of ending the process with SIGXFSZ.
void limit_file_size() {
    // Both an ignored signal and a resource limit survive exec, so what is set here still holds
    // when the child becomes the tested program.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{FILE_SIZE_LIMIT, FILE_SIZE_LIMIT};
    // _exit skips the exit handlers and stdio buffers inherited from the parent. The status 127
    // differs from the 1 that the tests expect, so a failed setup cannot pass for a failed write.
    if (setrlimit(RLIMIT_FSIZE, &cap) != 0) _exit(127);
}

}  // namespace

// Comparing path strings would catch only the two same-path cases. The others reach one file
// through a symbolic or hard link, so the program has to compare the files themselves, and do so
// before it opens the output, since opening for writing could already empty the input.
TEST(FileSafety, image_mode_refuses_the_same_file_as_input_and_output) {
    TempDir dir;
    const std::string pic = dir.file("q.ppm");
    const std::string arc = dir.file("q.arc");
    write_file(pic, pixmap(40, 30, false));
    ASSERT_EQ(run_tilepress({"c", "i", arc, pic}).status, 0);
    // Reference copies taken before any refused run. Each case compares both files with them, so
    // damage shows up in the first case that causes it.
    const std::vector<uint8_t> picture = read_file(pic);
    const std::vector<uint8_t> archive = read_file(arc);
    ASSERT_EQ(symlink(pic.c_str(), dir.file("pic-symlink").c_str()), 0);
    ASSERT_EQ(link(pic.c_str(), dir.file("pic-hardlink").c_str()), 0);
    ASSERT_EQ(symlink(arc.c_str(), dir.file("arc-symlink").c_str()), 0);
    ASSERT_EQ(link(arc.c_str(), dir.file("arc-hardlink").c_str()), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string named;  // the path in the message: the file that would be written
    };
    // The archive argument comes before the picture argument in both directions. Compression
    // writes the first of the two and decompression the second, which decides the path expected in
    // the message.
    const Case cases[] = {
        {"compress_same_path", {"c", "i", pic, pic}, pic},
        {"compress_symlink", {"c", "i", dir.file("pic-symlink"), pic}, dir.file("pic-symlink")},
        {"compress_hard_link", {"c", "i", dir.file("pic-hardlink"), pic}, dir.file("pic-hardlink")},
        {"compress_from_symlink", {"c", "i", pic, dir.file("pic-symlink")}, pic},
        {"decompress_same_path", {"d", "i", arc, arc}, arc},
        {"decompress_symlink", {"d", "i", arc, dir.file("arc-symlink")}, dir.file("arc-symlink")},
        {"decompress_hard_link", {"d", "i", arc, dir.file("arc-hardlink")}, dir.file("arc-hardlink")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run_tilepress(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message("'%s' is both the input and the output\n", c.named));
        EXPECT_EQ(read_file(pic), picture);
        EXPECT_EQ(read_file(arc), archive);
    }
    // A program that wrote a new file and renamed it over the output would turn a link into a
    // regular file, which comparing contents alone would not reveal.
    EXPECT_TRUE(is_symlink(dir.file("pic-symlink")));
    EXPECT_TRUE(is_symlink(dir.file("arc-symlink")));
}

TEST(FileSafety, endless_image_archive_is_read_no_further_than_its_header_declares) {
    // /dev/zero is the header of an empty picture (every size 0) followed by endless zeros; only
    // the 18 declared bytes are read, so the memory cap is never reached and the run ends at once.
    TempDir dir;
    const std::string out = dir.file("out.ppm");
    const RunResult r = run_capped({"d", "i", "/dev/zero", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // An empty picture is still a valid file: the header alone, with no samples after it.
    EXPECT_EQ(read_file(out), bytes_of("P6\n0 0\n255\n"));
}

namespace {

// Runs `c i` on a named pipe that a child process fills with `content` (and then endless bytes
// when `endless`), so the reader cannot learn the size of its input from the file.
RunResult compress_from_pipe(const TempDir& dir, const std::string& content, bool endless) {
    const std::string fifo = dir.file("pipe.ppm");
    // The cases share one directory, and mkfifo fails if the name is already taken by the pipe of
    // the previous case.
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0) return RunResult{};
    // The writer has to be a separate process, because opening a pipe for writing blocks until
    // some process opens it for reading.
    const pid_t writer = fork();
    if (writer == 0) {
        signal(SIGPIPE, SIG_IGN);  // the reader may stop reading at any point
        // Ends the child if no reader ever arrives and the open below would block forever.
        alarm(TIME_CAP_SECONDS);
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) _exit(1);
        const std::string filler(1 << 16, 'x');
        // Content larger than the pipe's buffer, such as the 196620 bytes of the wide picture,
        // blocks here until the reader drains it. With SIGPIPE ignored, a reader that has gone
        // makes write return -1, which ends the filler loop. Without filler the child exits, and
        // the reader sees end of file.
        bool open_end = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        while (endless && open_end) open_end = write(fd, filler.data(), filler.size()) > 0;
        _exit(0);
    }
    RunResult r = run_capped({"c", "i", dir.file("pipe.arc"), fifo});
    // The writer may still be blocked in open or write, so it is killed before the wait. If it has
    // already exited, the signal does nothing and waitpid merely collects it.
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    return r;
}

}  // namespace

// Each side may be at most 65535. A 70000 x 70000 picture would need 14.7 billion sample bytes, so
// the size has to be refused from the header alone, before memory is reserved or samples are read.
TEST(FileSafety, oversized_pixmap_headers_through_a_pipe_are_refused_after_the_header) {
    struct Case {
        const char* name;
        std::string header;
        const char* message;
    };
    const char* const too_large = "Image too large (error loading '%s')\n";
    // 2147483648 is one more than a 32-bit int can hold and gets a different message from sizes
    // that are merely too large. The last case breaks both the depth and the size rule, so its
    // message shows which check runs first.
    const Case cases[] = {
        {"70000_square", "P6\n70000 70000\n255\n", too_large},
        {"one_column_too_many", "P6\n65536 1\n255\n", too_large},
        {"one_row_too_many", "P6\n1 65536\n255\n", too_large},
        {"after_comments", "P6\n# made by hand\n100000\n3\n255 words\n", too_large},
        {"beyond_int_columns", "P6\n2147483648 1\n255\n", "Invalid image size (error loading '%s')\n"},
        {"beyond_int_rows", "P6\n1 99999999999\n255\n", "Invalid image size (error loading '%s')\n"},
        {"depth_is_checked_first", "P6\n70000 70000\n65535\n", "'%s' does not have 8-bits components\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // With the header only, a reader that went on would meet end of file; with endless filler
        // it would run into the caps. The same message in both runs shows that the decision needs
        // nothing after the header.
        for (const bool endless : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (endless ? ", endless" : ", header only"));
            const RunResult r = compress_from_pipe(dir, c.header, endless);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, message(c.message, dir.file("pipe.ppm")));
            // A refused picture must not leave even an empty archive, so the output may be created
            // only after the header has been accepted.
            EXPECT_FALSE(file_exists(dir.file("pipe.arc")));
        }
    }
    // The largest extents still pass the header check: a 65535 x 1 picture through the pipe.
    const std::vector<uint8_t> wide = pixmap(65535, 1, false);
    const RunResult r = compress_from_pipe(dir, std::string(wide.begin(), wide.end()), false);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string back = dir.file("back.ppm");
    ASSERT_EQ(run_tilepress({"d", "i", dir.file("pipe.arc"), back}).status, 0);
    EXPECT_EQ(read_file(back), wide);
}

// Decompression may touch the output only once a first record has proved complete and decodable.
// Bytes that are no known tag are skipped one at a time, and an archive holding nothing else is
// refused, while a wholly empty archive restores an empty file.
TEST(FileSafety, byte_archives_without_a_complete_first_record_leave_the_output_alone) {
    TempDir dir;
    // A small archive of three records: coded, run, stored.
    std::vector<uint8_t> text;
    // As 7 and 13 share no factor, the index visits all 13 letters before repeating. The 300 bytes
    // use a small alphabet, which lets the compressor choose a coded record, as asserted below.
    for (int i = 0; i < 300; ++i) text.push_back(static_cast<uint8_t>("etaoin shrdlu"[(i * 7) % 13]));
    write_file(dir.file("text"), text);
    const std::vector<uint8_t> coded = made_by({"c", "b", dir.file("text.tpb"), dir.file("text")}, dir.file("text.tpb"));
    ASSERT_GT(coded.size(), 8u);
    ASSERT_EQ(coded[0], 0x00) << "a coded record";
    // A run record is the tag 01, the byte to repeat and a four-byte count with the low byte
    // first: 03 00 00 00 gives "AAA". The stored record below has the tag 02, a length in the same
    // form, then the bytes themselves.
    const std::vector<uint8_t> run = {0x01, 'A', 0x03, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> stored = {0x02, 0x02, 0x00, 0x00, 0x00, 'a', 'b'};

    struct Case {
        std::string name;
        std::vector<uint8_t> archive;
        bool ok;
        std::vector<uint8_t> restored;  // the output afterwards when the run succeeds
    };
    // 61 EA 00 00 is 0xEA61 = 60001, one above the largest length accepted. The stored and coded
    // cases carry all 60001 bytes, so the length alone causes the refusal. A valid run after a bad
    // coded record must not rescue the archive. Zero length is refused for a coded record, but a
    // stored or run record of zero length counts as complete and restores nothing.
    std::vector<Case> cases = {
        {"a_text_file", bytes_of("notes: the quick brown fox jumps over the lazy dog\n"), false, {}},
        {"one_unknown_byte", {0x07}, false, {}},
        {"stored_over_60000", cat({{0x02, 0x61, 0xEA, 0x00, 0x00}, std::vector<uint8_t>(60001, 'z')}), false, {}},
        {"coded_over_60000", cat({{0x00, 0x61, 0xEA, 0x00, 0x00}, std::vector<uint8_t>(60001, 'z')}), false, {}},
        {"run_over_60000", {0x01, 'A', 0x61, 0xEA, 0x00, 0x00}, false, {}},
        {"coded_that_does_not_decode", cat({{0x00, 0x03, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x01}, run}), false, {}},
        {"coded_of_length_0", cat({{0x00, 0x00, 0x00, 0x00, 0x00}, run}), false, {}},
        {"unknown_tags_then_a_record", cat({{0x07, 0xFF, 0x03}, run}), true, bytes_of("AAA")},
        {"unknown_tags_between_and_after", cat({run, {0x09}, stored, {0x7F, 0x80}}), true, bytes_of("AAAab")},
        {"stored_of_length_0_first", cat({{0x02, 0x00, 0x00, 0x00, 0x00}, run}), true, {}},
        {"run_of_count_0_first", cat({{0x01, 'A', 0x00, 0x00, 0x00, 0x00}, stored}), true, bytes_of("ab")},
        {"empty_archive", {}, true, {}},
        {"whole_records", cat({coded, run, stored}), true, cat({text, bytes_of("AAAab")})},
    };
    // Adds every proper prefix of each record; the six-byte run gives five cases. A cut at 0 is
    // left out because it is the empty archive, which succeeds, and the full length is a whole
    // record.
    for (const auto& record : {coded, run, stored})
        for (size_t cut = 1; cut < record.size(); ++cut)
            cases.push_back({"first record of " + std::to_string(record.size()) + " bytes cut at " + std::to_string(cut),
                             std::vector<uint8_t>(record.begin(), record.begin() + cut), false, {}});

    const std::string arc = dir.file("in.tpb");
    const std::string out = dir.file("out");
    for (const Case& c : cases) {
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(c.name + (existing ? " (output exists)" : " (no output)"));
            write_file(arc, c.archive);
            // Clears the output of the previous run, so the case without an existing file really
            // starts without one.
            unlink(out.c_str());
            if (existing) write_file(out, OLD_CONTENT);
            const RunResult r = run_tilepress({"d", "b", arc, out});
            EXPECT_EQ(r.status, c.ok ? 0 : 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.ok ? "" : message("Error loading archive '%s'\n", arc));
            if (c.ok) {
                // Some cases restore zero bytes, so the file's existence is checked separately
                // from its contents.
                ASSERT_TRUE(file_exists(out));
                EXPECT_EQ(read_file(out), c.restored);
            } else if (existing) {
                EXPECT_EQ(read_file(out), OLD_CONTENT);
            } else {
                EXPECT_FALSE(file_exists(out));
            }
        }
    }

    // Swapped arguments: the text file is read as an archive, the user's archive is kept.
    const RunResult swapped = run_tilepress({"d", "b", dir.file("text"), dir.file("text.tpb")});
    EXPECT_EQ(swapped.status, 1);
    EXPECT_EQ(swapped.err, message("Error loading archive '%s'\n", dir.file("text")));
    // The text holds only printable characters and therefore no record tag, so the run fails
    // before it would open the real archive for writing.
    EXPECT_EQ(read_file(dir.file("text.tpb")), coded);
}

// After the first complete record the output has been opened and its old content is gone. Later
// damage still gives status 1, but the restored part stays on disk instead of being removed.
TEST(FileSafety, damage_after_a_complete_record_keeps_the_records_before_it) {
    TempDir dir;
    const std::string arc = dir.file("cut.tpb");
    const std::string out = dir.file("out");
    const std::vector<uint8_t> run = {0x01, 'A', 0x03, 0x00, 0x00, 0x00};
    // The first damage is a stored record that ends inside its four-byte length; the second is a
    // coded record that cannot be restored.
    for (const auto& damage : std::vector<std::vector<uint8_t>>{{0x02, 0x05, 0x00}, {0x00, 0x03, 0, 0, 0, 1, 2, 3}}) {
        write_file(arc, cat({run, damage}));
        write_file(out, OLD_CONTENT);
        const RunResult r = run_tilepress({"d", "b", arc, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message("Error loading archive '%s'\n", arc));
        EXPECT_EQ(read_file(out), bytes_of("AAA"));
    }
}

// When a write fails, an output named directly is removed even if it existed before, so its old
// content is lost too. No truncated file is left that could be taken for a good one.
TEST(FileSafety, failed_writes_leave_no_file_in_every_operation) {
    TempDir dir;
    // Inputs whose outputs are larger than the file-size limit of the runs below.
    write_file(dir.file("noisy.ppm"), pixmap(64, 64, true));
    // 15 header bytes and 30000 equal samples make 30015 bytes, well over the limit, yet they
    // compress to an archive below it.
    write_file(dir.file("flat.ppm"), cat({bytes_of("P6\n100 100\n255\n"), std::vector<uint8_t>(30000, 0x80)}));
    write_file(dir.file("noise"), noise(20000, 8));
    write_file(dir.file("runs"), std::vector<uint8_t>(100000, 'A'));
    made_by({"c", "i", dir.file("flat.arc"), dir.file("flat.ppm")}, dir.file("flat.arc"));
    made_by({"c", "b", dir.file("runs.tpb"), dir.file("runs")}, dir.file("runs.tpb"));
    // The small archives show that the data grows past the limit only when it is restored, so
    // decompression fails while writing its output.
    ASSERT_LT(read_file(dir.file("flat.arc")).size(), FILE_SIZE_LIMIT);
    ASSERT_LT(read_file(dir.file("runs.tpb")).size(), FILE_SIZE_LIMIT);

    struct Case {
        const char* name;
        const char* operation;
        const char* mode;
        std::string archive, file, output;
    };
    const std::string target = dir.file("target");
    ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
    const Case cases[] = {
        {"compress_image", "c", "i", dir.file("out.arc"), dir.file("noisy.ppm"), dir.file("out.arc")},
        {"decompress_image", "d", "i", dir.file("flat.arc"), dir.file("out.ppm"), dir.file("out.ppm")},
        {"compress_bytes", "c", "b", dir.file("out.tpb"), dir.file("noise"), dir.file("out.tpb")},
        {"decompress_bytes", "d", "b", dir.file("runs.tpb"), dir.file("out"), dir.file("out")},
    };
    for (const Case& c : cases) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (existing ? " over an existing file" : ""));
            // The first pass ends with the output gone, so the file is put back to test the
            // overwriting case.
            if (existing) write_file(c.output, OLD_CONTENT);
            const RunResult r = run_tilepress({c.operation, c.mode, c.archive, c.file}, limit_file_size);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, message("Unable to write file '%s'\n", c.output));
            EXPECT_FALSE(file_exists(c.output));
        }
        // Through a symbolic link: the link and its target stay (the target as far as it was written).
        write_file(target, OLD_CONTENT);
        // Compression writes its archive argument and decompression its file argument, so the link
        // has to replace a different argument in each direction.
        const bool archive_is_output = c.output == c.archive;
        const RunResult r = run_tilepress({c.operation, c.mode, archive_is_output ? dir.file("link") : c.archive,
                                           archive_is_output ? c.file : dir.file("link")},
                                          limit_file_size);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message("Unable to write file '%s'\n", dir.file("link")));
        // Removing the output by its name would delete the link, not the partial data behind it,
        // so both are kept. The target's contents are not compared, because they depend on how
        // much was written before the failure.
        EXPECT_TRUE(is_symlink(dir.file("link")));
        EXPECT_TRUE(file_exists(target));
    }
}

// On Linux /dev/full can be opened for writing, but each write fails as if the disk were full. The
// cleanup that removes a partial regular file must not run on a device; a test run as root could
// really delete it.
TEST(FileSafety, a_device_that_fails_writes_is_never_removed) {
    TempDir dir;
    write_file(dir.file("pic.ppm"), pixmap(40, 30, false));
    write_file(dir.file("data"), noise(3000, 9));
    made_by({"c", "i", dir.file("pic.arc"), dir.file("pic.ppm")}, dir.file("pic.arc"));
    made_by({"c", "b", dir.file("data.tpb"), dir.file("data")}, dir.file("data.tpb"));
    const std::vector<std::vector<std::string>> cases = {
        {"c", "i", "/dev/full", dir.file("pic.ppm")},
        {"d", "i", dir.file("pic.arc"), "/dev/full"},
        {"c", "b", "/dev/full", dir.file("data")},
        {"d", "b", dir.file("data.tpb"), "/dev/full"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const RunResult r = run_tilepress(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Unable to write file '/dev/full'\n");
        struct stat info {};
        // A deleted device fails the stat, and a regular file put in its place fails the type
        // check.
        ASSERT_EQ(stat("/dev/full", &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
    }
}

// A folder can be opened for reading on Linux, but reading from it fails, so the error may come
// only after the archive has been created.
TEST(FileSafety, unreadable_byte_input_leaves_no_archive) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    const std::string arc = dir.file("folder.tpb");
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing archive" : "no archive before");
        if (existing) write_file(arc, OLD_CONTENT);
        const RunResult r = run_tilepress({"c", "b", arc, dir.file("folder")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message("Unable to read file '%s'\n", dir.file("folder")));
        // An archive that existed before is gone as well, unlike in decompression, where a failure
        // before the first complete record leaves the output as it was.
        EXPECT_FALSE(file_exists(arc));
    }
    // A folder given as the byte archive: nothing is read, so no output is created.
    const RunResult r = run_tilepress({"d", "b", dir.file("folder"), dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message("Unable to read file '%s'\n", dir.file("folder")));
    EXPECT_FALSE(file_exists(dir.file("out")));
}

TEST(FileSafety, a_named_pipe_with_a_reader_takes_the_output) {
    // The four-argument command writes where its file argument leads, as a redirection does: a
    // named pipe (or /dev/stdout in a pipeline) with a reader gets the bytes, and it stays a pipe.
    TempDir dir;
    const std::vector<uint8_t> data = noise(3000, 9);
    write_file(dir.file("data"), data);
    made_by({"c", "b", dir.file("data.tpb"), dir.file("data")}, dir.file("data.tpb"));
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader runs alongside the program because each side's open of the pipe waits for the
    // other.
    const pid_t reader = fork();
    if (reader == 0) {
        alarm(TIME_CAP_SECONDS);
        const int in = open(fifo.c_str(), O_RDONLY);
        const int out = open(dir.file("copied").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0) _exit(1);
        char buffer[4096];
        ssize_t got = 0;
        // read returns 0 once the last writer has closed the pipe, and -1 on an error. The exit
        // status below keeps the two apart, so a broken copy is not taken for a normal end.
        while ((got = read(in, buffer, sizeof buffer)) > 0)
            if (write(out, buffer, static_cast<size_t>(got)) != got) _exit(1);
        _exit(got == 0 ? 0 : 1);
    }
    const RunResult r = run_capped({"d", "b", dir.file("data.tpb"), fifo});
    int reader_status = 0;
    // Waiting for the reader guarantees that the copy is finished before it is compared. Its alarm
    // bounds the wait: if the program never opens the pipe, the reader dies from the signal and
    // the WIFEXITED check fails.
    waitpid(reader, &reader_status, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(WIFEXITED(reader_status) && WEXITSTATUS(reader_status) == 0);
    EXPECT_EQ(read_file(dir.file("copied")), data);
    struct stat info {};
    ASSERT_EQ(stat(fifo.c_str(), &info), 0);
    // Output written to a temporary file and renamed into place would have replaced the pipe with
    // a regular file.
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}
