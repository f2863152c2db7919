// tpz streaming byte mode through the executable: which frame layout a file gets, the same frames
// through files and pipes at any thread count, damage and cuts in the streamed layout, and files
// of several frames (restored as their contents one after another) with trailing garbage.
#include <gtest/gtest.h>

#include <random>

#include "tilepress/frame.h"
#include "tpz_support.hpp"

using namespace tpz_test;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

namespace {

// Content past the 4 MB that the seekable layout takes: text, runs and noise in turn.
std::string long_content(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        const size_t region = (i / 70000) % 3;
        out[i] = region == 0 ? "the streamed layout "[rng() % 20] : region == 1 ? '=' : static_cast<char>(rng());
    }
    return out;
}

std::string slurp(const std::string& path) { return text_of(read_file(path)); }

// A run with `input` on standard input.
RunSetup fed(const std::string& input) {
    RunSetup setup;
    setup.input = &input;
    return setup;
}

constexpr size_t LONG = 5000000;    // streamed
constexpr size_t SHORT = 1000000;   // seekable
// The efforts' streamed layouts: the byte archive's chunks (version 2), zstd's (version 3).
struct Layout {
    const char* effort;
    uint8_t version;
    uint8_t kind;
    size_t chunk;  // the content of a full chunk
};
constexpr Layout LAYOUTS[] = {{"-e1", 2, 2, 400000}, {"-e2", 3, 3, size_t{2} << 20}};

}  // namespace

TEST(TpzStream, long_inputs_stream_the_same_frame_through_files_and_pipes) {
    TempDir dir;
    const std::string content = long_content(LONG, 1);
    write_file(dir.file("long"), content);
    for (const Layout& layout : LAYOUTS) {
    SCOPED_TRACE(layout.effort);
    const char* effort = layout.effort;
    ASSERT_EQ(run_tpz({effort, "-f", "-k", "-T1", dir.file("long")}).status, 0);
    const std::string framed = slurp(dir.file("long.tpz"));
    ASSERT_GT(framed.size(), 8u);
    EXPECT_EQ(static_cast<uint8_t>(framed[4]), layout.version);
    EXPECT_EQ(static_cast<uint8_t>(framed[5]), layout.kind);
    EXPECT_EQ(static_cast<uint8_t>(framed[7]), tilepress::FRAME_FLAG_STREAMED);
    for (const char* threads : {"-T1", "-T3"}) {
        SCOPED_TRACE(threads);
        const TpzRun piped = run_tpz({effort, threads}, fed(content));
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.out, framed);
        const TpzRun back = run_tpz({"-d", threads}, fed(framed));
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(back.out, content);
        ASSERT_EQ(run_tpz({"-d", "-f", threads, dir.file("long.tpz")}).status, 0);
        EXPECT_EQ(slurp(dir.file("long")), content);
        EXPECT_EQ(run_tpz({"-t", threads, dir.file("long.tpz")}).status, 0);
    }
    const TpzRun list = run_tpz({"-l", dir.file("long.tpz")});
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.3f", static_cast<double>(LONG) / static_cast<double>(framed.size()));
    EXPECT_EQ(list.out, dir.file("long.tpz") + ": bytes, " + std::to_string(LONG) + " -> " +
                            std::to_string(framed.size()) + " bytes, ratio " + ratio + "\n");

    // Short content keeps the seekable layout (the small header from effort 2), the in-memory
    // frame's bytes.
    const std::string small = content.substr(0, SHORT);
    const TpzRun short_piped = run_tpz({effort, "-T3"}, fed(small));
    ASSERT_EQ(short_piped.status, 0);
    std::vector<uint8_t> in_memory;
    tilepress::Options options;
    options.effort = effort[2] - '0';
    ASSERT_TRUE(tilepress::compress_framed_bytes(reinterpret_cast<const uint8_t*>(small.data()), small.size(),
                                                 in_memory, options).ok);
    EXPECT_EQ(short_piped.out, text_of(in_memory));
    EXPECT_EQ(static_cast<uint8_t>(short_piped.out[4]), layout.version == 2 ? 1 : 3);
    }
}

TEST(TpzStream, damage_in_the_streamed_layout_stops_before_the_damaged_chunk) {
    TempDir dir;
    // Runs of changing values: a 5 MB content in a frame of about a kilobyte, flipped byte by
    // byte (every bit of such frames is flipped in-process).
    std::string content(LONG, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('A' + i / 50000 % 26);
    write_file(dir.file("runs"), content);
    for (const Layout& layout : LAYOUTS) {
    SCOPED_TRACE(layout.effort);
    const size_t CHUNK = layout.chunk;
    ASSERT_EQ(run_tpz({layout.effort, "-f", "-k", "-T1", dir.file("runs")}).status, 0);
    const std::string framed = slurp(dir.file("runs.tpz"));
    ASSERT_LT(framed.size(), 2000u);
    std::vector<std::string> args = {"-t", "-T1"};
    for (size_t at = 0; at < framed.size(); ++at) {
        std::string damaged = framed;
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << (at % 8)));
        const std::string path = dir.file("d" + std::to_string(at) + ".tpz");
        write_file(path, damaged);
        args.push_back(path);
    }
    const TpzRun tested = run_tpz(args);
    EXPECT_EQ(tested.status, 1);
    size_t lines = 0;
    for (const char c : tested.err) lines += c == '\n';
    EXPECT_EQ(lines, framed.size()) << "one failure line per damaged file";

    // A chunk in the middle damaged: standard output gets the whole chunks before it, status 1.
    std::string damaged = framed;
    const size_t middle = framed.size() / 2;
    damaged[middle] = static_cast<char>(damaged[middle] ^ 0x10);
    const TpzRun to_stdout = run_tpz({"-d", "-T3"}, fed(damaged));
    EXPECT_EQ(to_stdout.status, 1);
    EXPECT_EQ(to_stdout.err, "tpz: (stdin): damaged frame (frame checksum mismatch)\n");
    EXPECT_EQ(to_stdout.out.size() % CHUNK, 0u);
    EXPECT_LT(to_stdout.out.size(), content.size());
    EXPECT_EQ(to_stdout.out, content.substr(0, to_stdout.out.size()));
    write_file(dir.file("bad.tpz"), damaged);
    const TpzRun to_file = run_tpz({"-d", dir.file("bad.tpz")});
    EXPECT_EQ(to_file.status, 1);
    EXPECT_FALSE(file_exists(dir.file("bad")));

    // Cut streams: to standard output the whole chunks before the cut, then the message.
    for (const size_t cut : {size_t{5}, framed.size() / 3, framed.size() - 1}) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        const std::string part = framed.substr(0, cut);
        const TpzRun r = run_tpz({"-d"}, fed(part));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tpz: (stdin): cut short\n");
        EXPECT_TRUE(r.out.size() % CHUNK == 0 || r.out.size() == content.size()) << r.out.size();
        EXPECT_EQ(r.out, content.substr(0, r.out.size()));
        write_file(dir.file("cut.tpz"), part);
        EXPECT_EQ(run_tpz({"-d", "-f", dir.file("cut.tpz")}).status, 1);
        EXPECT_FALSE(file_exists(dir.file("cut")));
    }
    }
}

TEST(TpzStream, joined_frames_restore_as_their_contents_one_after_another) {
    TempDir dir;
    const std::vector<uint8_t> rgb = test_rgb(23, 11, 4);
    PngFixture png;
    png.width = 17;
    png.height = 6;
    png.samples = test_rgb(17, 6, 9);
    const struct {
        const char* name;
        std::string content;
    } sources[] = {{"short.txt", long_content(3000, 2)},
                   {"long.bin", long_content(4300000, 3)},
                   {"pic.ppm", pixmap(23, 11, rgb)},
                   {"pic.png", encode_png(png)}};
    std::vector<std::string> framed;
    std::vector<std::string> restored;  // what each frame restores to on its own
    for (const auto& s : sources) {
        write_file(dir.file(s.name), s.content);
        ASSERT_EQ(run_tpz({"-k", dir.file(s.name)}).status, 0);
        framed.push_back(slurp(dir.file(std::string(s.name) + ".tpz")));
        const TpzRun alone = run_tpz({"-dc", dir.file(std::string(s.name) + ".tpz")});
        ASSERT_EQ(alone.status, 0);
        restored.push_back(alone.out);
    }
    // Two and three frames of each kind, and all four kinds in a row.
    std::vector<std::vector<size_t>> files;
    for (size_t k = 0; k < framed.size(); ++k) {
        files.push_back({k, k});
        files.push_back({k, k, k});
    }
    files.push_back({0, 1, 2, 3});
    files.push_back({3, 2, 1, 0});
    for (const std::vector<size_t>& order : files) {
        std::string joined;
        std::string expected;
        std::string label;
        for (const size_t k : order) {
            joined += framed[k];
            expected += restored[k];
            label += std::string(sources[k].name) + " ";
        }
        SCOPED_TRACE(label);
        write_file(dir.file("joined.tpz"), joined);
        const TpzRun r = run_tpz({"-d", "-f", "-T2", dir.file("joined.tpz")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(dir.file("joined")), expected);
        EXPECT_EQ(run_tpz({"-t", dir.file("joined.tpz")}).status, 0);
        const TpzRun piped = run_tpz({"-d"}, fed(joined));
        EXPECT_EQ(piped.out, expected);
        const TpzRun list = run_tpz({"-l", dir.file("joined.tpz")});
        ASSERT_EQ(list.status, 0);
        size_t lines = 0;
        for (const char c : list.out) lines += c == '\n';
        EXPECT_EQ(lines, order.size());
        EXPECT_NE(list.out.find(dir.file("joined.tpz") + " [frame " + std::to_string(order.size()) + "]: "),
                  std::string::npos);

        // Anything after the last frame that is no frame is trailing garbage: status 1, no output.
        if (order.size() < 4) continue;
        for (const std::string& tail : {std::string("garbage"), std::string(1, '\0'), std::string("\x89TPZ\x07", 5)}) {
            write_file(dir.file("tail.tpz"), joined + tail);
            const TpzRun t = run_tpz({"-d", "-f", dir.file("tail.tpz")});
            EXPECT_EQ(t.status, 1);
            const std::string reason = tail[0] == '\x89' ? "unknown tpz format version" : "trailing garbage after the last frame";
            EXPECT_EQ(t.err, "tpz: " + dir.file("tail.tpz") + ": " + reason + "\n");
            EXPECT_FALSE(file_exists(dir.file("tail")));
            EXPECT_EQ(run_tpz({"-t", dir.file("tail.tpz")}).status, 1);
        }
    }
}
