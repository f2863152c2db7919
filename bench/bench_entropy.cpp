// Entropy coder speed on 50000-byte blocks (the byte-mode block size) of three kinds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "entropy/entropy.hpp"

namespace {

constexpr uint32_t kBlock = 50000;

// 0: geometric (about 4.5 bits per byte, like prediction residuals); 1: text-like (about 4.1);
// 2: nearly uniform (about 7.8 bits per byte; 32 values just above 1/128, so still coded).
std::vector<uint8_t> make_block(int kind) {
    std::mt19937 rng(42);
    std::vector<uint8_t> block(kBlock);
    if (kind == 0) {
        std::geometric_distribution<int> g(1.0 - 0.888);
        for (auto& b : block) b = static_cast<uint8_t>(std::min(g(rng), 255));
    } else if (kind == 1) {
        static const char* const words[] = {"the ", "of ", "and ", "a ", "to ", "in ", "is ", "you ", "that ", "it ",
                                            "compressor ", "table ", "state, ", "bytes. ", "Entropy ", "block\n",
                                            "with ", "from ", "coder ", "which "};
        size_t i = 0;
        while (i < kBlock) {
            for (const char* w = words[rng() % 20]; *w != 0 && i < kBlock; ++w) block[i++] = static_cast<uint8_t>(*w);
        }
    } else {
        for (auto& b : block) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 32 : rng());
    }
    return block;
}

double bits_per_byte(const std::vector<uint8_t>& block) {
    double counts[256] = {};
    for (uint8_t b : block) counts[b] += 1;
    double h = 0;
    for (double c : counts)
        if (c > 0) h -= c / block.size() * std::log2(c / block.size());
    return h;
}

void BM_entropy_compress(benchmark::State& state) {
    const std::vector<uint8_t> block = make_block(static_cast<int>(state.range(0)));
    std::vector<uint8_t> packed(entropy_compress_bound(kBlock));
    uint32_t r = 0;
    for (auto _ : state) {
        r = entropy_compress(packed.data(), static_cast<uint32_t>(packed.size()), block.data(), kBlock);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
    state.counters["entropy_bits"] = bits_per_byte(block);
    state.counters["coded_bits"] = r * 8.0 / kBlock;
}

void BM_entropy_decompress(benchmark::State& state) {
    const std::vector<uint8_t> block = make_block(static_cast<int>(state.range(0)));
    std::vector<uint8_t> packed(entropy_compress_bound(kBlock));
    const uint32_t size = entropy_compress(packed.data(), static_cast<uint32_t>(packed.size()), block.data(), kBlock);
    if (size < 2 || entropy_is_error(size)) {
        state.SkipWithError("block not coded");
        return;
    }
    std::vector<uint8_t> out(kBlock);
    for (auto _ : state) {
        const uint32_t r = entropy_decompress(out.data(), kBlock, packed.data(), size);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

// Arguments: 0 geometric, 1 text-like, 2 nearly uniform.
BENCHMARK(BM_entropy_compress)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_entropy_decompress)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
