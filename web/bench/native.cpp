// Speed of the native library's in-memory calls on a P6 picture, timed as web/bench/timing.mjs
// times the WebAssembly module (median and fastest of RUNS after one warm-up run), for the
// comparison. Built by web/bench/run against a native build's library.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tilepress/tilepress.h"

namespace {

// Runs the step once untimed, then `runs` times against a steady clock, and prints the median and
// the fastest time. Throughput counts the `bytes` passed in, which both callers set to the raw RGB
// size, so encode and decode rates compare directly.
template <typename Step>
void time_step(const char* name, int runs, size_t bytes, Step step) {
    step();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        step();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 5 runs this is index 2, the middle one; an even count takes the upper of the two middle
    // times.
    const double median = ms[ms.size() / 2];
    // Bytes / 1e3 / ms gives 10^6 bytes per second: 36,000,000 bytes in 100 ms print as 360.0
    // MB/s.
    std::printf("%-30s median %8.1f ms  min %8.1f ms  %7.1f MB/s\n", name, median, ms[0], bytes / 1e3 / median);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: native PICTURE.ppm [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::ifstream in(argv[1], std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int width = 0, height = 0, maxval = 0, used = 0;
    // %n stores the characters consumed but isn't counted in the result, hence 3. An unreadable
    // file leaves an empty string and is rejected here too.
    if (std::sscanf(file.c_str(), "P6 %d %d %d%n", &width, &height, &maxval, &used) != 3 || maxval != 255) {
        std::fprintf(stderr, "native: %s is not a P6 pixmap with maxval 255\n", argv[1]);
        return 1;
    }
    // One whitespace byte separates maxval from the pixels: after "P6 4000 3000 255", `used` is 16
    // and the pixels start at 17.
    const auto* rgb = reinterpret_cast<const uint8_t*>(file.data()) + used + 1;
    const size_t bytes = 3 * static_cast<size_t>(width) * height;
    std::vector<uint8_t> archive;
    // This archive is the input of the decode step below.
    if (!tilepress::compress_image(rgb, width, height, archive).ok) return 1;
    std::printf("native, %u cores, %s: %dx%d, archive %zu bytes\n", std::thread::hardware_concurrency(), argv[1], width,
                height, archive.size());
    // `out` is new in each run, so its allocation is part of the measured time.
    time_step("encode RGB to bare archive", runs, bytes, [&] {
        std::vector<uint8_t> out;
        if (!tilepress::compress_image(rgb, width, height, out).ok) std::abort();
    });
    time_step("decode bare archive to RGB", runs, bytes, [&] {
        tilepress::Picture picture;
        if (!tilepress::decompress_image(archive.data(), archive.size(), picture).ok) std::abort();
    });
    return 0;
}
