// The tpz frame's checksum speed (XXH3-64), in MB/s of content, to set beside the codec's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "tilepress/frame.h"

namespace {

// 36 MB: the pixels of a 4000 x 3000 picture. XXH3's speed does not depend on the bytes.
const std::vector<uint8_t>& pixels() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(3u * 4000 * 3000);
        uint32_t state = 1;
        for (uint8_t& b : bytes) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(state >> 24);
        }
        return bytes;
    }();
    return data;
}

void BM_content_checksum_picture(benchmark::State& state) {
    const std::vector<uint8_t>& rgb = pixels();
    for (auto _ : state) benchmark::DoNotOptimize(tilepress::content_checksum_picture(rgb.data(), 4000, 3000, {}));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rgb.size()));
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_content_checksum_picture)->Unit(benchmark::kMillisecond);

void BM_frame_checksum_wrap(benchmark::State& state) {
    // Wrapping checksums the archive (here 12 MB, about what such a photograph compresses to).
    const std::vector<uint8_t>& archive = pixels();
    const size_t size = archive.size() / 3;
    tilepress::FrameInfo info;
    info.kind = tilepress::FrameKind::image;
    info.source = tilepress::SourceFormat::pixmap;
    std::vector<uint8_t> head;
    for (auto _ : state) {
        const tilepress::Status s = tilepress::make_frame_header(info, archive.data(), size, head);
        benchmark::DoNotOptimize(s.ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_frame_checksum_wrap)->Unit(benchmark::kMillisecond);

}  // namespace
