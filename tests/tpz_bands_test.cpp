// tpz and pictures in bands: screens with a photograph in them restore exactly, read whole or
// streamed from a large file, with their pixmap header and trailing bytes, and take the banded
// frame; photographs keep the single image archive.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <string>

#include "capped_run.hpp"
#include "test_support.hpp"
#include "tilepress/frame.h"
#include "tpz_support.hpp"

using namespace test_support;

namespace {

// The size of a plain P6 header for a picture of that size.
uint64_t canonical_size(int32_t width, int32_t height) {
    return std::string("P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n").size();
}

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

#if defined(TILEPRESS_TEST_ASAN) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
// Under a sanitizer no single allocation may pass 16 MB; otherwise the address space is 160 MB.
constexpr size_t LIMIT_MB = SANITIZED ? 16 : 160;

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

// A screen of `width` x `height` made row by row: glyph rows with a photograph-like strip.
struct Screen {
    int32_t width = 0;
    std::vector<uint8_t> row;
};

const uint8_t* screen_row(void* context, int32_t y, uint8_t*) {
    Screen& s = *static_cast<Screen*>(context);
    uint32_t state = static_cast<uint32_t>(y) * 7919u;
    for (int32_t x = 0; x < s.width; ++x)
        for (int c = 0; c < 3; ++c) {
            uint32_t v = 0xf0;
            if (y % 700 >= 600) v = (x * 3 + y * 2 + c * 40 + (next(state) & 0x1f)) & 0xff;
            else if (x % 12 < 9 && y % 16 < 14)
                v = ((((x / 12) * 7 + (y / 16) * 3) % 4 * 1000003u + (x % 12) * 7919u + (y % 16) * 104729u + c * 31u) *
                     2654435761u) >> 24;
            s.row[3 * static_cast<size_t>(x) + c] = static_cast<uint8_t>(v);
        }
    return s.row.data();
}

bool read_screen_rows(void* context, uint32_t first, uint32_t count, uint8_t* rgb, size_t stride) {
    Screen& s = *static_cast<Screen*>(context);
    for (uint32_t i = 0; i < count; ++i) std::memcpy(rgb + i * stride, screen_row(context, first + i, nullptr), s.row.size());
    return true;
}

}  // namespace

// A picture in bands several times larger than the memory tpz may use restores within it: a band
// at a time, never the whole picture.
TEST(TpzBands, LargePictureRestoresInBoundedMemory) {
    const int32_t width = SANITIZED ? 3000 : 8000;
    const int32_t height = SANITIZED ? 3000 : 8000;
    Screen screen{width, std::vector<uint8_t>(3 * static_cast<size_t>(width))};
    using namespace tilepress;
    FrameInfo info;
    info.source = SourceFormat::pixmap;
    std::vector<uint8_t> archive;
    ASSERT_TRUE(compress_picture_rows(width, height, RowPeek{screen_row, &screen}, RowSource{read_screen_rows, &screen},
                                      info.kind, archive, info.records, "big", Options{})
                    .ok);
    ASSERT_EQ(info.kind, FrameKind::picture_bands);
    info.original_size = canonical_size(width, height) + 3 * static_cast<uint64_t>(width) * height;
    BytesChecksum sum;
    picture_checksum_start(sum, width, height);
    for (int32_t y = 0; y < height; ++y) bytes_checksum_add(sum, screen_row(&screen, y, nullptr), screen.row.size());
    info.content_checksum = picture_checksum_finish(sum, {});
    std::vector<uint8_t> framed;
    ASSERT_TRUE(wrap_frame(info, archive.data(), archive.size(), framed).ok);
    ASSERT_GT(3 * static_cast<uint64_t>(width) * height, uint64_t{LIMIT_MB} << 20);  // the picture would not fit
    TempDir dir;
    write_file(dir.file("big.tpz"), framed);
    tpz_test::RunSetup setup;
    setup.exe = TPZ_MALLOC_NEW_EXE;
    setup.child_setup = limit_memory;
    const tpz_test::TpzRun run = tpz_test::run_tpz({"-t", "-T1", dir.file("big.tpz")}, setup);
    EXPECT_EQ(run.status, 0) << run.err;
}
