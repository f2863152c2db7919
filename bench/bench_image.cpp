// Whole-image encode and decode speed, in MB/s of pixel data (3 bytes per pixel).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/test_images.hpp"
#include "image/image_compress.hpp"
#include "image/image_decompress.hpp"
#include "image/ppm.hpp"

using namespace tilepress::detail;

namespace {

// The source tree, found from this file's own path (the build passes sources by absolute path).
std::string source_dir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

// The bundled photograph, or a generated smooth picture where it is missing.
const Image& sample() {
    static const Image image = [] {
        Image loaded;
        if (read_ppm(loaded, source_dir() + "/samples/sample.ppm").ok) return loaded;
        return test_images::smooth_image(640, 400, 6);
    }();
    return image;
}

// A 12-megapixel photograph: the sample repeated in mirrored copies (every copy joins its
// neighbours without a seam, so the statistics stay those of the photograph).
const Image& large_photo() {
    static const Image image = [] {
        const Image& s = sample();
        const int32_t w = 4000, h = 3000;
        Image big = test_images::blank_image(w, h);
        for (int32_t y = 0; y < h; ++y) {
            const int32_t sy = (y / s.height) % 2 == 0 ? y % s.height : s.height - 1 - y % s.height;
            for (int32_t x = 0; x < w; ++x) {
                const int32_t sx = (x / s.width) % 2 == 0 ? x % s.width : s.width - 1 - x % s.width;
                std::memcpy(big.pixels.data + 3 * (static_cast<size_t>(y) * w + x),
                            s.pixels.data + 3 * (static_cast<size_t>(sy) * s.width + sx), 3);
            }
        }
        return big;
    }();
    return image;
}

int64_t pixel_bytes(const Image& image) { return 3 * static_cast<int64_t>(image.width) * image.height; }

void encode(benchmark::State& state, const Image& image) {
    std::vector<uint8_t> archive;
    for (auto _ : state) {
        if (!image_compress_memory(image, archive, "bench").ok) std::abort();
        benchmark::DoNotOptimize(archive.data());
    }
    state.SetBytesProcessed(state.iterations() * pixel_bytes(image));
    state.counters["ratio"] = static_cast<double>(pixel_bytes(image)) / static_cast<double>(archive.size());
}

void decode(benchmark::State& state, const Image& image) {
    std::vector<uint8_t> archive;
    if (!image_compress_memory(image, archive, "bench").ok) std::abort();
    for (auto _ : state) {
        Image out;
        if (!image_decompress_memory(archive.data(), archive.size(), out, "bench").ok) std::abort();
        benchmark::DoNotOptimize(out.pixels.data);
    }
    state.SetBytesProcessed(state.iterations() * pixel_bytes(image));
}

void BM_encode_sample(benchmark::State& state) { encode(state, sample()); }
void BM_decode_sample(benchmark::State& state) { decode(state, sample()); }
void BM_encode_12mp_photo(benchmark::State& state) { encode(state, large_photo()); }
void BM_decode_12mp_photo(benchmark::State& state) { decode(state, large_photo()); }

}  // namespace

BENCHMARK(BM_encode_sample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_sample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_encode_12mp_photo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_12mp_photo)->Unit(benchmark::kMillisecond);
