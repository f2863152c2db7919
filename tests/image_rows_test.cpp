// Pictures row by row: a row source gives the archive of the same picture in memory at every
// effort and thread count, a row sink gets every row once and in order, failures of either end
// stop the call with their message, and a picture several times larger than the memory it may
// use goes through a pipe and back (tilepress c i, tpz -t, the library's rows).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_images.hpp"
#include "test_support.hpp"
#include "tilepress/tilepress.h"

using namespace test_images;
using namespace test_support;

namespace {

tilepress::Options options_of(int effort, unsigned threads) {
    tilepress::Options options;
    options.effort = effort;
    options.threads = threads;
    return options;
}

// A picture in memory handed over by rows; `fail_at` stops the source at that row.
struct MemoryRows {
    const uint8_t* rgb = nullptr;
    size_t row_bytes = 0;
    uint32_t next = 0;            // the row the source expects next
    uint32_t fail_at = UINT32_MAX;
    bool out_of_order = false;
};

bool read_memory_rows(void* context, uint32_t first_row, uint32_t count, uint8_t* rgb, size_t stride) {
    MemoryRows& rows = *static_cast<MemoryRows*>(context);
    if (first_row != rows.next || count == 0) rows.out_of_order = true;
    if (first_row + count > rows.fail_at) return false;
    for (uint32_t i = 0; i < count; ++i) std::memcpy(rgb + i * stride, rows.rgb + (first_row + i) * rows.row_bytes, rows.row_bytes);
    rows.next = first_row + count;
    return true;
}

// A sink that checks each row against the picture as it comes; `fail_at` stops it at that row.
struct CheckedRows {
    const uint8_t* rgb = nullptr;
    size_t row_bytes = 0;
    uint32_t next = 0;  // rows received, all in order
    uint32_t fail_at = UINT32_MAX;
    bool out_of_order = false;
    bool differ = false;
};

bool write_checked_rows(void* context, uint32_t first_row, uint32_t count, const uint8_t* rgb, size_t stride) {
    CheckedRows& rows = *static_cast<CheckedRows*>(context);
    if (first_row != rows.next || count == 0) rows.out_of_order = true;
    if (first_row + count > rows.fail_at) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (std::memcmp(rgb + i * stride, rows.rgb + (first_row + i) * rows.row_bytes, rows.row_bytes) != 0) rows.differ = true;
    rows.next = first_row + count;
    return true;
}

struct RowsCase {
    const char* name;
    int32_t width, height;
    Image (*make)(int32_t, int32_t);
    bool every_effort;  // efforts 3 and 4 too (they code the picture several times)
};

// Components of 0 or 255: nearly every residual escapes, so tiles of 16384 to 25000 pixels have
// planes too long for 15-bit lengths and the encoder restarts with 128 x 80 tiles.
Image loud_noise(int32_t width, int32_t height) {
    Image image = noise_image(width, height, 77);
    for (size_t i = 0; i < 3 * static_cast<size_t>(width) * static_cast<size_t>(height); ++i)
        image.pixels.data[i] = image.pixels.data[i] & 1 ? 255 : 0;
    return image;
}

const RowsCase kPictures[] = {
    {"one_pixel", 1, 1, [](int32_t w, int32_t h) { return smooth_image(w, h, 4); }, true},
    {"one_column", 1, 300, [](int32_t w, int32_t h) { return smooth_image(w, h, 9); }, true},
    {"one_row", 700, 1, [](int32_t w, int32_t h) { return screenshot_image(w, h); }, true},
    {"tiles_not_dividing", 601, 403, [](int32_t w, int32_t h) { return smooth_image(w, h, 6); }, false},
    {"many_tile_rows", 260, 900, [](int32_t w, int32_t h) { return screenshot_image(w, h); }, false},
    {"noise", 300, 250, [](int32_t w, int32_t h) { return noise_image(w, h); }, false},
    {"flat", 400, 300, [](int32_t w, int32_t h) { return flat_image(w, h, 7, 7, 200); }, true},
    {"restart_at_128x80", 250, 100, loud_noise, true},
    {"no_rows", 17, 0, [](int32_t w, int32_t h) { return smooth_image(w, h, 0); }, true},
};

const unsigned kThreads[] = {1, 2, 3};

TEST(ImageRowsThreads, a_row_source_gives_the_archive_of_the_picture_in_memory) {
    for (const RowsCase& p : kPictures) {
        const Image image = p.make(p.width, p.height);
        const std::vector<uint8_t> rgb = pixel_bytes(image);
        for (int effort = 1; effort <= (p.every_effort ? tilepress::MAX_EFFORT : 2); ++effort) {
            std::vector<uint8_t> expected;
            ASSERT_TRUE(tilepress::compress_image(rgb.data(), p.width, p.height, expected, "pic", options_of(effort, 1)).ok);
            for (const unsigned threads : kThreads) {
                // Efforts 3 and 4 run the loop once per tile size: one count beside the reference.
                if (effort > 2 && threads != 2) continue;
                SCOPED_TRACE(testing::Message() << p.name << " effort " << effort << " threads " << threads);
                MemoryRows rows{rgb.data(), 3 * static_cast<size_t>(p.width)};
                const tilepress::RowSource source{read_memory_rows, &rows};
                std::vector<uint8_t> archive;
                const tilepress::Status status =
                    tilepress::compress_image_rows(p.width, p.height, source, archive, "pic", options_of(effort, threads));
                ASSERT_TRUE(status.ok) << status.message;
                EXPECT_FALSE(rows.out_of_order);
                EXPECT_EQ(rows.next, static_cast<uint32_t>(p.height));
                EXPECT_EQ(archive, expected);
            }
        }
    }
}

TEST(ImageRowsThreads, a_row_sink_gets_every_row_once_in_order) {
    for (const RowsCase& p : kPictures) {
        const Image image = p.make(p.width, p.height);
        const std::vector<uint8_t> rgb = pixel_bytes(image);
        std::vector<uint8_t> archive;
        ASSERT_TRUE(tilepress::compress_image(rgb.data(), p.width, p.height, archive, "pic").ok);
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << p.name << " threads " << threads);
            CheckedRows rows{rgb.data(), 3 * static_cast<size_t>(p.width)};
            const tilepress::RowSink sink{write_checked_rows, &rows};
            const tilepress::Status status =
                tilepress::decompress_image_rows(archive.data(), archive.size(), sink, "pic", options_of(1, threads));
            ASSERT_TRUE(status.ok) << status.message;
            EXPECT_FALSE(rows.out_of_order);
            EXPECT_FALSE(rows.differ);
            EXPECT_EQ(rows.next, p.width > 0 ? static_cast<uint32_t>(p.height) : 0u);
        }
    }
}

TEST(ImageRowsThreads, a_failing_source_or_sink_stops_the_call_with_its_message) {
    const int32_t width = 300, height = 500;
    const Image image = smooth_image(width, height, 5);
    const std::vector<uint8_t> rgb = pixel_bytes(image);
    std::vector<uint8_t> archive;
    ASSERT_TRUE(tilepress::compress_image(rgb.data(), width, height, archive, "pic").ok);
    for (const unsigned threads : kThreads) {
        for (const uint32_t fail_at : {0u, 1u, 250u, 499u}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads << " row " << fail_at);
            MemoryRows in{rgb.data(), 3 * static_cast<size_t>(width), 0, fail_at};
            std::vector<uint8_t> partial{1, 2, 3};
            const tilepress::Status read =
                tilepress::compress_image_rows(width, height, tilepress::RowSource{read_memory_rows, &in}, partial,
                                               "pic", options_of(1, threads));
            EXPECT_EQ(read.code, tilepress::ErrorCode::read_failed);
            EXPECT_EQ(read.message, "Unable to read file 'pic'\n");
            EXPECT_TRUE(partial.empty());

            CheckedRows out{rgb.data(), 3 * static_cast<size_t>(width), 0, fail_at};
            const tilepress::Status write = tilepress::decompress_image_rows(
                archive.data(), archive.size(), tilepress::RowSink{write_checked_rows, &out}, "pic", options_of(1, threads));
            EXPECT_EQ(write.code, tilepress::ErrorCode::write_failed);
            EXPECT_EQ(write.message, "Unable to write file 'pic'\n");
            EXPECT_LE(out.next, fail_at);
            EXPECT_FALSE(out.differ);
        }
    }
}

TEST(ImageRowsThreads, a_plane_that_does_not_decode_stops_the_rows_before_it) {
    // A screenshot's tiles have coded planes; zeroing a coded block in a tile of the middle row
    // of tiles leaves the records intact (the damage shows only when the plane is decoded).
    const int32_t width = 400, height = 800;
    const Image image = screenshot_image(width, height);
    const std::vector<uint8_t> rgb = pixel_bytes(image);
    std::vector<uint8_t> archive;
    ASSERT_TRUE(tilepress::compress_image(rgb.data(), width, height, archive, "pic").ok);
    tilepress::ImageInfo info;
    ASSERT_TRUE(tilepress::image_info(archive.data(), archive.size(), info).ok);
    ASSERT_GT(info.coded_planes, 0u);
    // The payload's middle lies in the middle rows of tiles; zero 2000 bytes there.
    const size_t payload_start = 18 + info.side_stream_bytes;
    const size_t middle = payload_start + info.payload_bytes / 2;
    std::vector<uint8_t> damaged = archive;
    std::memset(damaged.data() + middle, 0, std::min<size_t>(2000, archive.size() - middle));
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads);
        CheckedRows rows{rgb.data(), 3 * static_cast<size_t>(width)};
        const tilepress::Status status = tilepress::decompress_image_rows(
            damaged.data(), damaged.size(), tilepress::RowSink{write_checked_rows, &rows}, "pic", options_of(1, threads));
        EXPECT_EQ(status.code, tilepress::ErrorCode::image_damaged);
        EXPECT_EQ(status.message, "Error loading image 'pic'\n");
        // What reached the sink is the picture's top, in order.
        EXPECT_LT(rows.next, static_cast<uint32_t>(height));
        EXPECT_FALSE(rows.out_of_order);
        EXPECT_FALSE(rows.differ);
    }
}

#ifdef TPZ_EXE  // builds without tpz (no libpng for the target) leave out the whole-process test
// A picture far larger than the memory a run may take, made row by row: gradients and blocks,
// so that the tiles have coded planes (not runs) and the archive is small.
constexpr int32_t BIG_WIDTH = 3000;
constexpr int32_t BIG_HEIGHT = 12000;

void big_row(uint32_t y, uint8_t* row) {
    for (uint32_t x = 0; x < static_cast<uint32_t>(BIG_WIDTH); ++x) {
        row[3 * x] = static_cast<uint8_t>(x / 7 + y / 5);
        row[3 * x + 1] = static_cast<uint8_t>((x + 2 * y) / 16);
        row[3 * x + 2] = static_cast<uint8_t>(((x ^ y) >> 6) + (y >> 9));
    }
}

bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool check_big_rows(void* context, uint32_t first_row, uint32_t count, const uint8_t* rgb, size_t stride) {
    bool& same = *static_cast<bool*>(context);
    std::vector<uint8_t> row(3 * BIG_WIDTH);
    for (uint32_t i = 0; i < count; ++i) {
        big_row(first_row + i, row.data());
        if (std::memcmp(row.data(), rgb + i * stride, row.size()) != 0) same = false;
    }
    return true;
}

// Peak resident size in bytes of a child that has ended, from its status.
long peak_resident_bytes(const rusage& usage) { return usage.ru_maxrss * 1024L; }

// A field of /proc/self/status in kilobytes ("VmRSS:", "VmHWM:"), or -1.
long status_kilobytes(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, field, std::strlen(field)) == 0) value = std::strtol(line + std::strlen(field), nullptr, 10);
    std::fclose(f);
    return value;
}

// Runs `exe` with `args` (standard output to /dev/null, standard input from `input` when it is not
// -1); wait_peak then gives its peak resident size in bytes, or -1 when it failed.
pid_t start_run(const char* exe, const std::vector<std::string>& args, int input = -1, int close_in_child = -1) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Under AddressSanitizer freed blocks wait in a quarantine that would count as resident.
        setenv("ASAN_OPTIONS", "quarantine_size_mb=1", 1);
        if (input >= 0) dup2(input, 0);
        if (close_in_child >= 0) close(close_in_child);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char*> argv{const_cast<char*>(exe)};
        std::vector<std::string> copies(args);
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe, argv.data());
        _exit(127);
    }
    if (input >= 0) close(input);
    return pid;
}

long wait_peak(pid_t pid) {
    int raw = 0;
    rusage usage{};
    if (wait4(pid, &raw, 0, &usage) != pid || !WIFEXITED(raw) || WEXITSTATUS(raw) != 0) return -1;
    return peak_resident_bytes(usage);
}

TEST(BoundedMemory, a_picture_through_a_pipe_and_back_stays_in_a_fraction_of_its_size) {
    // What each command takes beyond its own run on a tiny picture stays under a quarter of the
    // picture.
    const size_t input_bytes = 3 * static_cast<size_t>(BIG_WIDTH) * BIG_HEIGHT;  // 108 MB
    const long limit = static_cast<long>(input_bytes / 4);
    TempDir dir;
    const std::string archive_path = dir.file("big.arc");
    const std::string tiny_pixmap = dir.file("tiny.ppm");
    const std::string tiny_archive = dir.file("tiny.arc");
    write_file(tiny_pixmap, "P6\n2 2\n255\n" + std::string(12, 'x'));
    const long tiny_compress = wait_peak(start_run(TILEPRESS_EXE, {"c", "i", tiny_archive, tiny_pixmap}));
    const long tiny_test = wait_peak(start_run(TPZ_EXE, {"-t", "-q", "-T", "2", "--raw", "--image", tiny_archive}));
    ASSERT_GT(tiny_compress, 0);
    ASSERT_GT(tiny_test, 0);

    // Compressing: the pixmap is written into the command's standard input as it reads it.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = start_run(TILEPRESS_EXE, {"c", "i", archive_path, "/dev/stdin"}, pipe_fds[0], pipe_fds[1]);
    std::signal(SIGPIPE, SIG_IGN);
    const std::string header = "P6\n" + std::to_string(BIG_WIDTH) + " " + std::to_string(BIG_HEIGHT) + "\n255\n";
    bool fed = write_all(pipe_fds[1], reinterpret_cast<const uint8_t*>(header.data()), header.size());
    std::vector<uint8_t> row(3 * BIG_WIDTH);
    for (uint32_t y = 0; fed && y < static_cast<uint32_t>(BIG_HEIGHT); ++y) {
        big_row(y, row.data());
        fed = write_all(pipe_fds[1], row.data(), row.size());
    }
    close(pipe_fds[1]);
    const long compress_peak = wait_peak(pid);
    ASSERT_TRUE(fed);
    ASSERT_GT(compress_peak, 0);
    EXPECT_LT(compress_peak - tiny_compress, limit);
    const std::vector<uint8_t> archive = read_file(archive_path);
    ASSERT_LT(archive.size(), input_bytes / 8);

    // tpz restores (here: tests) the bare archive row by row.
    const long test_peak = wait_peak(start_run(TPZ_EXE, {"-t", "-q", "-T", "2", "--raw", "--image", archive_path}));
    ASSERT_GT(test_peak, 0);
    EXPECT_LT(test_peak - tiny_test, limit);

    int raw = 0;
    // Restoring row by row on two threads, in a child that reports how far its resident size
    // grew (it starts as a copy of this process).
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t restorer = fork();
    if (restorer == 0) {
        close(report[0]);
        const long before = status_kilobytes("VmRSS:");
        bool same = true;
        const tilepress::Status status = tilepress::decompress_image_rows(
            archive.data(), archive.size(), tilepress::RowSink{check_big_rows, &same}, "big", options_of(1, 2));
        const std::string line = std::to_string(status.ok && same ? 1 : 0) + " " +
                                 std::to_string((status_kilobytes("VmHWM:") - before) * 1024L) + "\n";
        _exit(write_all(report[1], reinterpret_cast<const uint8_t*>(line.data()), line.size()) ? 0 : 1);
    }
    close(report[1]);
    char text[64] = {};
    const ssize_t got = read(report[0], text, sizeof text - 1);
    close(report[0]);
    ASSERT_EQ(waitpid(restorer, &raw, 0), restorer);
    ASSERT_GT(got, 0);
    int restored = 0;
    long growth = 0;
    ASSERT_EQ(std::sscanf(text, "%d %ld", &restored, &growth), 2);
    EXPECT_EQ(restored, 1);
    EXPECT_LT(growth, limit);
}

#endif  // TPZ_EXE

}  // namespace
