// Per-stage cost of image mode in time per pixel (counter per_px, e.g. "2.5n" = 2.5 ns), on a 12-megapixel
// photograph (the bundled sample in mirrored copies) and a generated 2560 x 1440 screenshot:
// weight fit (all three channels), residual pass, plane coding, plane decoding, unpack and
// reconstruction. Each stage runs over every tile of the picture with its inputs prepared once
// by the real pipeline (the weight fit is timed as its sums, the three 3 x 3 solves per tile
// being negligible); stages with an SSE4.1 twin run with /0 (plain) and /1 (SSE4.1) where
// the CPU has it (the weight fit and the residual pass also /2, AVX2).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/test_images.hpp"
#include "entropy/entropy.hpp"
#include "image/ppm.hpp"
#include "predict/predictors.hpp"
#include "predict/residual_pass.hpp"
#include "predict/residual_symbols.hpp"
#include "predict/simd_dispatch.hpp"
#include "predict/weight_fit.hpp"

using namespace tilepress::detail;

namespace {

std::string source_dir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

Image photo_image() {
    Image s;
    if (!read_ppm(s, source_dir() + "/samples/sample.ppm").ok) s = test_images::smooth_image(640, 400, 6);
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
}

struct TileRecord {
    uint32_t x, y, w, h;
    int16_t weights[3][3];
    uint8_t predictor_on[3];
    std::vector<uint8_t> planes[3];    // residual planes as the plane coding sees them
    std::vector<uint8_t> blocks[3];    // entropy blocks (empty: run or stored plane)
    std::vector<int16_t> residuals[3]; // unpacked residuals, as the reconstruction reads them
};

// A picture, its tiles with every stage's inputs, and states for both directions.
struct Pipeline {
    Image image;
    std::vector<TileRecord> tiles;
    CodecState encoder;
    CodecState decoder;
    int64_t pixels = 0;
};

Pipeline build(Image image) {
    Pipeline p;
    p.image = std::move(image);
    p.pixels = static_cast<int64_t>(p.image.width) * p.image.height;
    CodecState& s = p.encoder;
    if (!setup_compress(s, p.image).ok) std::abort();
    const uint32_t width = static_cast<uint32_t>(p.image.width), height = static_cast<uint32_t>(p.image.height);
    s.tile_width = choose_tile_size(width, TILE_BASE_WIDTH);
    s.tile_height = choose_tile_size(height, TILE_BASE_HEIGHT);
    std::vector<uint8_t> block(entropy_compress_bound(2 * s.tile_width * s.tile_height));
    for (uint32_t y = 0; y < height; y += std::min(s.tile_height, height - y)) {
        const uint32_t th = std::min(s.tile_height, height - y);
        for (uint32_t x = 0; x < width; x += std::min(s.tile_width, width - x)) {
            TileRecord t{x, y, std::min(s.tile_width, width - x), th, {}, {}, {}, {}, {}};
            reset_tile(s, t.w * t.h);
            fit_tile(s, x, y, t.w, t.h);
            residual_pass(s, x, y, t.w, t.h);
            std::memcpy(t.weights, s.weights, sizeof t.weights);
            std::memcpy(t.predictor_on, s.predictor_on, sizeof t.predictor_on);
            for (int c = 0; c < 3; ++c) {
                const uint8_t* plane = s.byte_planes.data + c * s.plane_stride;
                const int32_t length = s.vector_path ? s.plane_length[c] : s.escape_pos[c];
                t.planes[c].assign(plane, plane + length);
                const uint32_t r = entropy_compress(block.data(), static_cast<uint32_t>(block.size()), plane,
                                                    static_cast<uint32_t>(length));
                if (!entropy_is_error(r) && r >= 2) t.blocks[c].assign(block.data(), block.data() + r);
            }
            p.tiles.push_back(std::move(t));
        }
    }
    // The decoder's state: planes sized like the encoder's, the output picture as the neighbours.
    CodecState& d = p.decoder;
    d.width = p.image.width;
    d.height = p.image.height;
    d.row_stride = 3 * p.image.width;
    if (!allocate_planes(d, s.byte_planes.count / 6) || !d.out_pixels.allocate(p.image.pixels.count)) std::abort();
    std::memcpy(d.out_pixels.data, p.image.pixels.data, p.image.pixels.count);
    for (TileRecord& t : p.tiles) {
        reset_tile(d, t.w * t.h);
        for (int c = 0; c < 3; ++c) {
            std::memcpy(d.byte_planes.data + c * d.plane_stride, t.planes[c].data(), t.planes[c].size());
            d.plane_length[c] = static_cast<int32_t>(t.planes[c].size());
            if (!unpack_plane(d, c)) std::abort();
            const int16_t* r = reinterpret_cast<const int16_t*>(d.word_planes.data + c * d.plane_stride);
            t.residuals[c].assign(r, r + t.w * t.h);
        }
    }
    return p;
}

Pipeline& photo() {
    static Pipeline p = build(photo_image());
    return p;
}
Pipeline& screenshot() {
    static Pipeline p = build(test_images::screenshot_image(2560, 1440));
    return p;
}

void per_pixel(benchmark::State& st, const Pipeline& p) {
    st.counters["per_px"] =
        benchmark::Counter(static_cast<double>(p.pixels), benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
}

bool want_sse41(benchmark::State& st) {
    const bool sse41 = st.range(0) != 0;
    if (sse41 && !simd_sse41_available()) st.SkipWithError("no SSE4.1 twins here");
    return sse41;
}

// 0 plain, 1 SSE4.1, 2 AVX2.
int want_level(benchmark::State& st) {
    const int level = static_cast<int>(st.range(0));
    if ((level == 1 && !simd_sse41_available()) || (level == 2 && !simd_avx2_available()))
        st.SkipWithError("no such twins here");
    return level;
}

void weight_fit(benchmark::State& st, Pipeline& p) {
    const int level = want_level(st);
    CodecState& s = p.encoder;
    TileSums sums;
    for (auto _ : st) {
        for (const TileRecord& t : p.tiles) {
#if TILEPRESS_HAVE_SSE41
            if (level > 0) {
                if (level == 2) {
                    tile_normal_sums_avx2(s, t.x, t.y, t.w, t.h, sums);
                } else {
                    tile_normal_sums_sse41(s, t.x, t.y, t.w, t.h, sums);
                }
                benchmark::DoNotOptimize(sums);
                continue;
            }
#endif
            (void)level;
            tile_normal_sums_scalar(s, t.x, t.y, t.w, t.h, sums);
            benchmark::DoNotOptimize(sums);
        }
    }
    per_pixel(st, p);
}

void residual(benchmark::State& st, Pipeline& p) {
    const auto level = static_cast<SimdLevel>(want_level(st));
    CodecState& s = p.encoder;
    for (auto _ : st) {
        for (const TileRecord& t : p.tiles) {
            reset_tile(s, t.w * t.h);
            std::memcpy(s.weights, t.weights, sizeof t.weights);
            std::memcpy(s.predictor_on, t.predictor_on, sizeof t.predictor_on);
            if (t.x > 0 && t.y > 0 && t.predictor_on[0] && t.predictor_on[1] && t.predictor_on[2]) {
                residual_pass_vector_using(s, t.x, t.y, t.w, t.h, level);
            } else {
                residual_pass_scalar(s, t.x, t.y, t.w, t.h);
            }
            benchmark::DoNotOptimize(s.byte_planes.data);
        }
    }
    per_pixel(st, p);
}

void plane_coding(benchmark::State& st, Pipeline& p) {
    std::vector<uint8_t> out(entropy_compress_bound(2 * p.encoder.tile_width * p.encoder.tile_height));
    for (auto _ : st) {
        for (const TileRecord& t : p.tiles)
            for (int c = 0; c < 3; ++c)
                benchmark::DoNotOptimize(entropy_compress(out.data(), static_cast<uint32_t>(out.size()), t.planes[c].data(),
                                                          static_cast<uint32_t>(t.planes[c].size())));
    }
    per_pixel(st, p);
}

void plane_decoding(benchmark::State& st, Pipeline& p) {
    std::vector<uint8_t> out(2 * p.encoder.tile_width * p.encoder.tile_height + 64);
    for (auto _ : st) {
        for (const TileRecord& t : p.tiles)
            for (int c = 0; c < 3; ++c)
                if (!t.blocks[c].empty())
                    benchmark::DoNotOptimize(entropy_decompress(out.data(), 2 * t.w * t.h, t.blocks[c].data(),
                                                                static_cast<uint32_t>(t.blocks[c].size())));
    }
    per_pixel(st, p);
}

void unpack(benchmark::State& st, Pipeline& p) {
    const bool sse41 = want_sse41(st);
    CodecState& d = p.decoder;
    for (auto _ : st) {
        for (const TileRecord& t : p.tiles) {
            reset_tile(d, t.w * t.h);
            for (int c = 0; c < 3; ++c) {
                uint8_t* bytes = d.byte_planes.data + c * d.plane_stride;
                int16_t* residuals = reinterpret_cast<int16_t*>(d.word_planes.data + c * d.plane_stride);
                std::memcpy(bytes, t.planes[c].data(), t.planes[c].size());  // as a plane decoder leaves it
                d.plane_length[c] = static_cast<int32_t>(t.planes[c].size());
                if (d.plane_length[c] > d.escape_pos[c]) {
                    benchmark::DoNotOptimize(unpack_plane_escaped(d, c));
                }
#if TILEPRESS_HAVE_SSE41
                else if (sse41) {
                    benchmark::DoNotOptimize(unpack_literals_sse41(bytes, residuals, d.escape_pos[c]));
                }
#endif
                else {
                    benchmark::DoNotOptimize(unpack_literals_scalar(bytes, residuals, d.escape_pos[c]));
                }
            }
        }
    }
    (void)sse41;
    per_pixel(st, p);
}

void reconstruction(benchmark::State& st, Pipeline& p) {
    CodecState& d = p.decoder;
    for (auto _ : st) {
        for (const TileRecord& t : p.tiles) {
            reset_tile(d, t.w * t.h);
            for (int c = 0; c < 3; ++c)
                std::memcpy(d.word_planes.data + c * d.plane_stride, t.residuals[c].data(), 2 * t.residuals[c].size());
            std::memcpy(d.weights, t.weights, sizeof t.weights);
            decode_tile(d, t.x, t.y, t.w, t.h);
        }
        benchmark::DoNotOptimize(d.out_pixels.data);
    }
    per_pixel(st, p);
}

#define STAGE(name, fn)                                                                                    \
    void BM_##name##_photo(benchmark::State& st) { fn(st, photo()); }                                      \
    void BM_##name##_screenshot(benchmark::State& st) { fn(st, screenshot()); }

STAGE(weight_fit, weight_fit)
STAGE(residual_pass, residual)
STAGE(plane_coding, plane_coding)
STAGE(plane_decoding, plane_decoding)
STAGE(unpack, unpack)
STAGE(reconstruction, reconstruction)

}  // namespace

BENCHMARK(BM_weight_fit_photo)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_weight_fit_screenshot)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_residual_pass_photo)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_residual_pass_screenshot)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plane_coding_photo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plane_coding_screenshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plane_decoding_photo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plane_decoding_screenshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unpack_photo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unpack_screenshot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reconstruction_photo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reconstruction_screenshot)->Unit(benchmark::kMillisecond);
