// Image-mode scaling with threads, in memory: encode and decode in MB/s of pixel data at 1, 2, 4,
// 8 and every online core (the argument; the last run is the core count itself). Pictures: the
// 12-megapixel photograph, the 3.7-megapixel screenshot and a text page of bench/make-pictures,
// from the folder in TILEPRESS_PICTURES (photo/Storm-4000x3000.ppm, screenshot/desktop.ppm,
// text/gpl-a4.ppm); generated stand-ins of the same sizes where it is not set. decode_into
// rebuilds into the same caller buffer each time (no fresh buffer to fault in).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tests/test_images.hpp"
#include "image/image_compress.hpp"
#include "image/image_decompress.hpp"
#include "image/ppm.hpp"
#include "tilepress/tilepress.h"

using namespace tilepress::detail;

namespace {

Image picture(const char* file, Image (*stand_in)()) {
    const char* folder = std::getenv("TILEPRESS_PICTURES");
    Image image;
    if (folder != nullptr && read_ppm(image, std::string(folder) + "/" + file).ok) return image;
    return stand_in();
}

const Image& photo() {
    static const Image image = picture("photo/Storm-4000x3000.ppm", [] { return test_images::smooth_image(4000, 3000, 6); });
    return image;
}
const Image& screenshot() {
    static const Image image = picture("screenshot/desktop.ppm", [] { return test_images::screenshot_image(2560, 1440); });
    return image;
}
const Image& text_page() {
    static const Image image = picture("text/gpl-a4.ppm", [] { return test_images::screenshot_image(2480, 3508); });
    return image;
}

int64_t pixel_bytes(const Image& image) { return 3 * static_cast<int64_t>(image.width) * image.height; }

tilepress::Options threads_of(const benchmark::State& state) {
    tilepress::Options options;
    options.threads = static_cast<unsigned>(state.range(0));
    return options;
}

void encode(benchmark::State& state, const Image& image) {
    const tilepress::Options options = threads_of(state);
    std::vector<uint8_t> archive;
    for (auto _ : state) {
        if (!image_compress_memory(image, archive, "bench", options).ok) std::abort();
        benchmark::DoNotOptimize(archive.data());
    }
    state.SetBytesProcessed(state.iterations() * pixel_bytes(image));
}

void decode(benchmark::State& state, const Image& image) {
    const unsigned threads = threads_of(state).threads;
    std::vector<uint8_t> archive;
    if (!image_compress_memory(image, archive, "bench").ok) std::abort();
    Image out;
    for (auto _ : state) {
        if (!image_decompress_memory(archive.data(), archive.size(), out, "bench", threads).ok) std::abort();
        benchmark::DoNotOptimize(out.pixels.data);
    }
    state.SetBytesProcessed(state.iterations() * pixel_bytes(image));
}

// Into the caller's buffer, the same one each time (a frame buffer reused): the decoding alone,
// without the page faults of a fresh picture buffer.
void decode_into(benchmark::State& state, const Image& image) {
    const tilepress::Options options = threads_of(state);
    std::vector<uint8_t> archive;
    if (!image_compress_memory(image, archive, "bench").ok) std::abort();
    const size_t stride = 3 * static_cast<size_t>(image.width);
    std::vector<uint8_t> rgb(stride * image.height);
    for (auto _ : state) {
        if (!tilepress::decompress_image_strided(archive.data(), archive.size(), rgb.data(), stride, rgb.size(), "bench",
                                                 options)
                 .ok)
            std::abort();
        benchmark::DoNotOptimize(rgb.data());
    }
    state.SetBytesProcessed(state.iterations() * pixel_bytes(image));
}

void BM_threads_encode_photo(benchmark::State& s) { encode(s, photo()); }
void BM_threads_decode_photo(benchmark::State& s) { decode(s, photo()); }
void BM_threads_encode_screenshot(benchmark::State& s) { encode(s, screenshot()); }
void BM_threads_decode_screenshot(benchmark::State& s) { decode(s, screenshot()); }
void BM_threads_encode_text(benchmark::State& s) { encode(s, text_page()); }
void BM_threads_decode_into_photo(benchmark::State& s) { decode_into(s, photo()); }
void BM_threads_decode_into_screenshot(benchmark::State& s) { decode_into(s, screenshot()); }
void BM_threads_decode_into_text(benchmark::State& s) { decode_into(s, text_page()); }
void BM_threads_decode_text(benchmark::State& s) { decode(s, text_page()); }

void thread_counts(benchmark::internal::Benchmark* b) {
    for (const int n : {1, 2, 4, 8}) b->Arg(n);
    b->Arg(static_cast<int>(std::thread::hardware_concurrency()));
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_threads_encode_photo)->Apply(thread_counts);
BENCHMARK(BM_threads_decode_photo)->Apply(thread_counts);
BENCHMARK(BM_threads_encode_screenshot)->Apply(thread_counts);
BENCHMARK(BM_threads_decode_screenshot)->Apply(thread_counts);
BENCHMARK(BM_threads_encode_text)->Apply(thread_counts);
BENCHMARK(BM_threads_decode_text)->Apply(thread_counts);
BENCHMARK(BM_threads_decode_into_photo)->Apply(thread_counts);
BENCHMARK(BM_threads_decode_into_screenshot)->Apply(thread_counts);
BENCHMARK(BM_threads_decode_into_text)->Apply(thread_counts);

}  // namespace
