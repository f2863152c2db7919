// Entropy coder speed on 50000-byte blocks (the byte-mode block size) of three kinds, on smaller
// blocks like the planes of image tiles, and of the per-block steps (tables, header).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstdint>
#include <random>
#include <vector>

#include "entropy/entropy.hpp"
#include "entropy/entropy_internal.hpp"

using namespace tilepress::detail;

namespace {

constexpr uint32_t kBlock = 50000;

// 0: geometric (about 4.5 bits per byte, like prediction residuals); 1: text-like (about 4.1);
// 2: nearly uniform (about 7.8 bits per byte; 32 values just above 1/128, so still coded).
std::vector<uint8_t> make_block(int kind, uint32_t size = kBlock) {
    // The fixed seed makes the bytes depend on kind and size alone. BM_entropy_block_step needs
    // this: it builds the block a second time and expects the one make_model counted.
    std::mt19937 rng(42);
    std::vector<uint8_t> block(size);
    if (kind == 0) {
        // Success chance 0.112 gives a mean near 0.888 / 0.112 = 7.9; the cap at 255 keeps a rare
        // long run from wrapping round to a small byte.
        std::geometric_distribution<int> g(1.0 - 0.888);
        for (auto& b : block) b = static_cast<uint8_t>(std::min(g(rng), 255));
    } else if (kind == 1) {
        static const char* const words[] = {"the ", "of ", "and ", "a ", "to ", "in ", "is ", "you ", "that ", "it ",
                                            "compressor ", "table ", "state, ", "bytes. ", "Entropy ", "block\n",
                                            "with ", "from ", "coder ", "which "};
        size_t i = 0;
        while (i < size) {
            // The size test inside the word loop cuts the last word short at the block's end, so
            // the block is filled exactly and never overrun.
            for (const char* w = words[rng() % 20]; *w != 0 && i < size; ++w) block[i++] = static_cast<uint8_t>(*w);
        }
    } else {
        // A quarter of the bytes fall in 0 to 31 and the rest over all 256 values. Each low value
        // therefore has a share of 1/128 + 3/1024 = 11/1024, each other one 3/1024.
        for (auto& b : block) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 32 : rng());
    }
    return block;
}

// Shannon entropy of the byte frequencies, ignoring order: two values at half each give 1 bit.
// Absent values are skipped because 0 * log2(0) would turn the sum into NaN.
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
        // The result and the bytes in packed aren't read inside the loop; these two calls make the
        // compiler treat them as used, so the work isn't removed.
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
    state.counters["entropy_bits"] = bits_per_byte(block);
    // r is the last pass's size, and the input doesn't change between passes: 25000 bytes would be
    // 4.0 bits per byte, to compare with entropy_bits.
    state.counters["coded_bits"] = r * 8.0 / kBlock;
}

void BM_entropy_decompress(benchmark::State& state) {
    const std::vector<uint8_t> block = make_block(static_cast<int>(state.range(0)));
    std::vector<uint8_t> packed(entropy_compress_bound(kBlock));
    const uint32_t size = entropy_compress(packed.data(), static_cast<uint32_t>(packed.size()), block.data(), kBlock);
    // Sizes 0 and 1 and the error codes don't stand for a coded block, so there would be nothing
    // to decode. After SkipWithError the function must return without entering the loop.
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

// Geometric blocks of the given size: per-block setup weighs more the smaller the block.
void BM_entropy_compress_size(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    // Kind 0 at each size, so the runs differ in length but not in distribution, and time per byte
    // shows the share of the fixed work.
    const std::vector<uint8_t> block = make_block(0, n);
    std::vector<uint8_t> packed(entropy_compress_bound(n));
    for (auto _ : state) {
        const uint32_t r = entropy_compress(packed.data(), static_cast<uint32_t>(packed.size()), block.data(), n);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_entropy_decompress_size(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> block = make_block(0, n);
    std::vector<uint8_t> packed(entropy_compress_bound(n));
    const uint32_t size = entropy_compress(packed.data(), static_cast<uint32_t>(packed.size()), block.data(), n);
    if (size < 2 || entropy_is_error(size)) {
        state.SkipWithError("block not coded");
        return;
    }
    std::vector<uint8_t> out(n);
    for (auto _ : state) {
        const uint32_t r = entropy_decompress(out.data(), n, packed.data(), size);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// The normalized counts of a geometric block of `n` bytes and their table log.
struct Model {
    int16_t normalized[256] = {};
    uint32_t max_symbol = 0;
    uint32_t table_log = 0;
};

Model make_model(uint32_t n) {
    const std::vector<uint8_t> block = make_block(0, n);
    uint32_t counts[256] = {};
    for (uint8_t b : block) ++counts[b];
    Model m;
    // Walks down from 255 to the largest byte value present. This ends only because the block
    // isn't empty: with n = 0 every count is zero and the index would run below 0.
    m.max_symbol = 255;
    while (counts[m.max_symbol] == 0) --m.max_symbol;
    m.table_log = entropy_optimal_table_log(ENTROPY_ENCODER_TABLE_LOG, n, m.max_symbol);
    // Success is a return value equal to the requested log; any other result becomes table_log 0,
    // which the caller takes as a reason to skip.
    if (entropy_normalize_counts(m.normalized, m.table_log, counts, n, m.max_symbol) != m.table_log) m.table_log = 0;
    return m;
}

// Per-block steps for the model of an n-byte block, one per argument: 0 histogram, 1 encoding
// table, 2 decoding table, 3 header write, 4 header read.
void BM_entropy_block_step(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    const int step = static_cast<int>(state.range(1));
    const Model m = make_model(n);
    if (m.table_log == 0) {
        state.SkipWithError("model not normalized");
        return;
    }
    const std::vector<uint8_t> block = make_block(0, n);
    // Aligned to 4 because step 1 uses its start as an array of 32-bit words.
    alignas(4) static uint8_t workspace[ENTROPY_COMPRESS_WORKSPACE];
    static uint32_t table[ENTROPY_DECODING_TABLE_WORDS];
    uint8_t header[600];
    // Written before the loop so that step 4 has a header to read; step 3 rewrites the same buffer
    // from the same counts.
    const uint32_t header_size = entropy_write_header(header, sizeof header, m.normalized, m.max_symbol, m.table_log);
    for (auto _ : state) {
        uint32_t r = 0;
        if (step == 0) {
            uint32_t counts[256];
            uint32_t max_symbol = 0;
            r = entropy_histogram(counts, max_symbol, block.data(), n, workspace, sizeof workspace);
        } else if (step == 1) {
            // The table takes the first 4 * words bytes and the rest is scratch, so the two never
            // overlap.
            const size_t words = entropy_encoding_table_words(m.table_log, m.max_symbol);
            r = entropy_build_encoding_table(reinterpret_cast<uint32_t*>(workspace), m.normalized, m.max_symbol,
                                             m.table_log, workspace + 4 * words, sizeof workspace - 4 * words);
        } else if (step == 2) {
            r = entropy_build_decoding_table(table, m.normalized, m.max_symbol, m.table_log);
        } else if (step == 3) {
            r = entropy_write_header(header, sizeof header, m.normalized, m.max_symbol, m.table_log);
        } else {
            int16_t normalized[256];
            uint32_t max_symbol = 255;
            uint32_t table_log = 0;
            r = entropy_read_header(normalized, max_symbol, table_log, header, header_size);
        }
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.counters["table_log"] = m.table_log;
}

// Residual planes of about 10 KB (one 128 x 80 tile) of three kinds: 0 photograph-like
// (two-sided geometric around zero, all shares below half the table), 1 screenshot-like (about
// 70 % zeros, the rest spread over many values with a long tail), 2 text-page-like (about 88 %
// zeros, a few edge values). Kinds 1 and 2 give zero more than half the cells.
std::vector<uint8_t> make_plane(int kind, uint32_t n = 10240, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> plane(n);
    std::geometric_distribution<int> narrow(0.25);
    std::geometric_distribution<int> wide(0.04);
    std::uniform_int_distribution<int> percent(0, 99);
    for (auto& b : plane) {
        int v = 0;
        if (kind == 0) {
            v = narrow(rng);
        } else if (kind == 1) {
            // wide has a mean of 0.96 / 0.04 = 24, so before the cap the nonzero values average
            // about 25, against a mean of 3 for narrow.
            v = percent(rng) < 70 ? 0 : 1 + wide(rng);
        } else {
            // Of the 12 % that aren't zero, six in ten take 1 to 4 with equal chance and the
            // others come from the long tail.
            v = percent(rng) < 88 ? 0 : (percent(rng) < 60 ? 1 + percent(rng) % 4 : 1 + wide(rng));
        }
        // Capping before the sign step keeps 2 * v at 240 or less, within a byte.
        v = std::min(v, 120);
        // A magnitude of 3 becomes 5 or 6, one for each sign. Zero has one form and draws no sign.
        b = static_cast<uint8_t>(v == 0 ? 0 : (percent(rng) < 50 ? 2 * v - 1 : 2 * v));  // zigzag sign
    }
    return plane;
}

// The fixed steps of coding and decoding one plane, and the stream loops, one per argument:
// 0 histogram, 1 table log and normalization, 2 header write, 3 encoding table, 4 stream encode,
// 5 header read, 6 decoding table, 7 stream decode, 8 whole plane coded, 9 whole plane decoded,
// 10 and 11 the same through a cache that holds the plane's table (a plane with the same counts
// came before), 12 two such planes decoded as a pair (time per pair: compare with twice 11).
void BM_plane_step(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const int step = static_cast<int>(state.range(1));
    const std::vector<uint8_t> plane = make_plane(kind);
    const auto n = static_cast<uint32_t>(plane.size());
    alignas(4) static uint8_t workspace[ENTROPY_COMPRESS_WORKSPACE];
    static uint32_t table[ENTROPY_DECODING_TABLE_WORDS];
    std::vector<uint8_t> block(entropy_compress_bound(n));
    // Twice the plane, because step 12 decodes two planes into it, the second starting at n.
    std::vector<uint8_t> out(2 * n);
    const uint32_t block_size = entropy_compress(block.data(), static_cast<uint32_t>(block.size()), plane.data(), n);
    if (block_size < 2 || entropy_is_error(block_size)) {
        state.SkipWithError("plane not coded");
        return;
    }
    // Each table below is built from what comes before it: histogram, table log, normalized
    // counts, then the encoding and decoding tables. All are made whichever step is timed, so the
    // steps can run alone.
    uint32_t counts[256];
    uint32_t max_symbol = 0;
    (void)entropy_histogram(counts, max_symbol, plane.data(), n, workspace, sizeof workspace);
    const uint32_t table_log = entropy_optimal_table_log(ENTROPY_ENCODER_TABLE_LOG, n, max_symbol);
    int16_t normalized[256];
    (void)entropy_normalize_counts(normalized, table_log, counts, n, max_symbol);
    // Sized for the largest log and symbol, so the scratch area behind the table starts at the
    // same place for any plane.
    const size_t words = entropy_encoding_table_words(ENTROPY_ENCODER_TABLE_LOG, ENTROPY_MAX_SYMBOL);
    auto* encoding = reinterpret_cast<uint32_t*>(workspace);
    uint8_t* scratch = workspace + 4 * words;
    const size_t scratch_size = sizeof workspace - 4 * words;
    (void)entropy_build_encoding_table(encoding, normalized, max_symbol, table_log, scratch, scratch_size);
    // Writes over the front of the coded block to learn where its stream starts. Step 7 relies on
    // this header having the same length as the one entropy_compress wrote, so both must choose
    // the same log and counts.
    const uint32_t header_size = entropy_write_header(block.data(), static_cast<uint32_t>(block.size()), normalized,
                                                      max_symbol, table_log);
    (void)entropy_build_decoding_table(table, normalized, max_symbol, table_log);
    // Made outside the loop so that the tables stay from pass to pass; the first pass starts with
    // empty caches and the later ones reuse them.
    auto encode_cache = std::make_unique<EntropyEncodeCache>();
    auto decode_cache = std::make_unique<EntropyDecodeCache>();
    for (auto _ : state) {
        uint32_t r = 0;
        switch (step) {
            // Works in scratch and not in the whole workspace, whose front holds the encoding
            // table. Counts and max_symbol are overwritten with equal values, as the plane is the
            // same.
            case 0: r = entropy_histogram(counts, max_symbol, plane.data(), n, scratch, scratch_size); break;
            case 1: {
                const uint32_t log = entropy_optimal_table_log(ENTROPY_ENCODER_TABLE_LOG, n, max_symbol);
                r = entropy_normalize_counts(normalized, log, counts, n, max_symbol);
                break;
            }
            case 2: r = entropy_write_header(out.data(), static_cast<uint32_t>(out.size()), normalized, max_symbol, table_log); break;
            case 3: r = entropy_build_encoding_table(encoding, normalized, max_symbol, table_log, scratch, scratch_size); break;
            case 4: r = entropy_encode_stream(out.data(), static_cast<uint32_t>(out.size()), plane.data(), n, encoding); break;
            case 5: {
                // Locals, so the prepared normalized counts aren't touched. The reader gets the
                // whole block as its limit, not the header's length.
                int16_t read[256];
                uint32_t symbol = 255;
                uint32_t log = 0;
                r = entropy_read_header(read, symbol, log, block.data(), block_size);
                break;
            }
            case 6: r = entropy_build_decoding_table(table, normalized, max_symbol, table_log); break;
            case 7:
                r = entropy_decode_stream(out.data(), static_cast<uint32_t>(out.size()), block.data() + header_size,
                                          block_size - header_size, table);
                break;
            case 8: r = entropy_compress(out.data(), static_cast<uint32_t>(out.size()), plane.data(), n); break;
            case 9: r = entropy_decompress(out.data(), static_cast<uint32_t>(out.size()), block.data(), block_size); break;
            case 10:
                r = entropy_compress_cached(out.data(), static_cast<uint32_t>(out.size()), plane.data(), n, *encode_cache);
                break;
            case 11:
                r = entropy_decompress_cached(out.data(), static_cast<uint32_t>(out.size()), block.data(), block_size,
                                              *decode_cache);
                break;
            default: {
                // Both jobs read the same block and write to separate halves of out, each with
                // room for n bytes.
                const EntropyBlockJob jobs[2] = {{out.data(), n, block.data(), block_size},
                                                 {out.data() + n, n, block.data(), block_size}};
                uint32_t results[2];
                entropy_decompress_pair_cached(jobs, *decode_cache, results);
                r = results[0] + results[1];
                break;
            }
        }
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.counters["table_log"] = table_log;
    state.counters["cells"] = static_cast<double>(uint32_t{1} << table_log);
    // Zero's part of the table cells: 1536 of 2048 would give 0.75. A value above 0.5 shows that
    // one symbol holds more than half.
    state.counters["zero_share"] = normalized[0] / static_cast<double>(uint32_t{1} << table_log);
}

// Arguments: 0 geometric, 1 text-like, 2 nearly uniform.
BENCHMARK(BM_entropy_compress)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_entropy_decompress)->Arg(0)->Arg(1)->Arg(2);
// Arguments: block size.
BENCHMARK(BM_entropy_compress_size)->Arg(1000)->Arg(4000)->Arg(16000)->Arg(50000);
BENCHMARK(BM_entropy_decompress_size)->Arg(1000)->Arg(4000)->Arg(16000)->Arg(50000);
// Arguments: block size, step.
BENCHMARK(BM_entropy_block_step)->ArgsProduct({{1000, 4000, 16000}, {0, 1, 2, 3, 4}});
// Arguments: plane kind, step.
BENCHMARK(BM_plane_step)->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}});

}  // namespace
