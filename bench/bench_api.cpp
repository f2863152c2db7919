// The public C++ calls on a 12-megapixel photograph, the figures against which
// bench/binding_overhead measures the Python module: compress_image from a caller's buffer,
// decompress_image into a Picture and decompress_image_strided into a caller's buffer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "image/image.hpp"
#include "image/ppm.hpp"
#include "tilepress/tilepress.h"

namespace {

using namespace tilepress::detail;

// The bundled sample repeated in mirrored copies to 4000 x 3000, as bench/binding_overhead
// builds it with NumPy, so both measure the same pixels.
const std::vector<uint8_t>& photo_12mp() {
    static const std::vector<uint8_t> rgb = [] {
        Image s;
        const std::string path =
            std::filesystem::path(__FILE__).parent_path().parent_path().string() + "/samples/sample.ppm";
        if (!read_ppm(s, path).ok) std::abort();
        const int32_t w = 4000, h = 3000;
        std::vector<uint8_t> big(3 * static_cast<size_t>(w) * h);
        for (int32_t y = 0; y < h; ++y) {
            const int32_t sy = (y / s.height) % 2 == 0 ? y % s.height : s.height - 1 - y % s.height;
            for (int32_t x = 0; x < w; ++x) {
                const int32_t sx = (x / s.width) % 2 == 0 ? x % s.width : s.width - 1 - x % s.width;
                std::memcpy(&big[3 * (static_cast<size_t>(y) * w + x)],
                            s.pixels.data + 3 * (static_cast<size_t>(sy) * s.width + sx), 3);
            }
        }
        return big;
    }();
    return rgb;
}

constexpr int32_t kWidth = 4000, kHeight = 3000;

void BM_api_compress_image_12mp(benchmark::State& state) {
    const std::vector<uint8_t>& rgb = photo_12mp();
    for (auto _ : state) {
        // A new archive each time, as the binding makes a new bytes object for every call.
        std::vector<uint8_t> archive;
        if (!tilepress::compress_image(rgb.data(), kWidth, kHeight, archive).ok) std::abort();
        benchmark::DoNotOptimize(archive.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rgb.size()));
}

void BM_api_decompress_image_12mp(benchmark::State& state) {
    const std::vector<uint8_t>& rgb = photo_12mp();
    std::vector<uint8_t> archive;
    if (!tilepress::compress_image(rgb.data(), kWidth, kHeight, archive).ok) std::abort();
    for (auto _ : state) {
        tilepress::Picture picture;
        if (!tilepress::decompress_image(archive.data(), archive.size(), picture).ok) std::abort();
        benchmark::DoNotOptimize(picture.rgb.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rgb.size()));
}

void BM_api_decompress_image_strided_12mp(benchmark::State& state) {
    const std::vector<uint8_t>& rgb = photo_12mp();
    std::vector<uint8_t> archive;
    if (!tilepress::compress_image(rgb.data(), kWidth, kHeight, archive).ok) std::abort();
    for (auto _ : state) {
        // A new buffer each time, left uninitialised, as the binding allocates a new array for
        // every call.
        std::unique_ptr<uint8_t[]> out(new uint8_t[rgb.size()]);
        if (!tilepress::decompress_image_strided(archive.data(), archive.size(), out.get(), 3 * kWidth, rgb.size(),
                                                 "bench", tilepress::Options{})
                 .ok)
            std::abort();
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rgb.size()));
}

}  // namespace

BENCHMARK(BM_api_compress_image_12mp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_api_decompress_image_12mp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_api_decompress_image_strided_12mp)->Unit(benchmark::kMillisecond);
