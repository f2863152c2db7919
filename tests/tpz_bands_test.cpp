// tpz and pictures in bands: screens with a photograph in them restore exactly, read whole or
// streamed from a large file, with their pixmap header and trailing bytes, and take the banded
// frame; photographs keep the single image archive.
#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

using namespace test_support;

namespace {

uint32_t next(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// RGB rows: above `split` a flat screen with glyphs (noisy blocks of four kinds, repeated), below
// it a photograph-like gradient with noise.
std::string pixels(int w, int h, int split) {
    std::string out(static_cast<size_t>(w) * h * 3, '\0');
    uint32_t state = 5;
    size_t at = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                uint32_t v;
                if (y >= split) v = (x * 3 + y * 2 + c * 40 + (next(state) & 0x1f)) & 0xff;
                else if (x % 12 >= 9 || y % 16 >= 14) v = 0xf0;
                else v = ((((x / 12) * 7 + (y / 16) * 3) % 4 * 1000003u + (x % 12) * 7919u + (y % 16) * 104729u + c * 31u) *
                          2654435761u) >> 24;
                out[at++] = static_cast<char>(v);
            }
    return out;
}

TEST(TpzBands, PicturesRestoreExactlyInEveryLayout) {
    TempDir dir;
    const struct {
        const char* what;
        int w, h, split;
        std::string header, trailing;
        int kind;  // the frame's kind: 1 one image archive, 4 bands
    } cases[] = {
        {"screen over photograph", 400, 300, 150, "P6\n400 300\n255\n", "", 4},
        {"screen with comment and trailing bytes", 400, 260, 130, "P6\n# shot\n400 260\n255\n", "tail", 4},
        {"photograph", 300, 200, 0, "P6\n300 200\n255\n", "", 1},
        {"large screen, streamed", 1400, 1100, 800, "P6\n1400 1100\n255\n", "x\n", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = c.header + pixels(c.w, c.h, c.split) + c.trailing;
        write_file(dir.file("p.ppm"), file);
        const RunResult coded = run_executable(TPZ_EXE, {"-c", "-T1", dir.file("p.ppm")});
        ASSERT_EQ(coded.status, 0) << coded.err;
        ASSERT_GT(coded.out.size(), 6u);
        EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(coded.out[5])), c.kind);
        write_file(dir.file("p.tpz"), coded.out);
        const RunResult threads = run_executable(TPZ_EXE, {"-c", "-T2", dir.file("p.ppm")});
        EXPECT_EQ(threads.out, coded.out);
        const RunResult restored = run_executable(TPZ_EXE, {"-d", "-c", dir.file("p.tpz")});
        ASSERT_EQ(restored.status, 0) << restored.err;
        EXPECT_TRUE(restored.out == file);
        EXPECT_EQ(run_executable(TPZ_EXE, {"-t", dir.file("p.tpz")}).status, 0);
        // Damage anywhere in the frame is refused.
        std::string damaged = coded.out;
        damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x10);
        write_file(dir.file("d.tpz"), damaged);
        EXPECT_NE(run_executable(TPZ_EXE, {"-t", dir.file("d.tpz")}).status, 0);
    }
}

}  // namespace
