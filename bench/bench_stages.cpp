// Per-stage cost of image mode in time per pixel (counter per_px, e.g. "2.5n" = 2.5 ns), on a 12-megapixel
// photograph (the bundled sample in mirrored copies) and a generated 2560 x 1440 screenshot:
// weight fit (all three channels), residual pass, plane coding, plane decoding, unpack and
// reconstruction. Each stage runs over every tile of the picture with its inputs prepared once
// by the real pipeline (the weight fit is timed as its sums, the three 3 x 3 solves per tile
// being negligible); stages with twins run with /0 (plain), /1 (SSE4.1) and, for the weight
// fit and the residual pass, /2 (AVX2), each through its kernel table where the CPU has it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/test_images.hpp"
#include "entropy/entropy.hpp"
#include "image/ppm.hpp"
#include "image/tile_grid.hpp"
#include "predict/predictors.hpp"
#include "predict/residual_pass.hpp"
#include "predict/residual_symbols.hpp"
#include "predict/simd_dispatch.hpp"
#include "predict/weight_fit.hpp"

using namespace tilepress::detail;

namespace {

// Two steps up from this file: first its folder, then the root that holds samples.
std::string source_dir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

Image photo_image() {
    Image s;
    if (!read_ppm(s, source_dir() + "/samples/sample.ppm").ok) s = test_images::smooth_image(640, 400, 6);
    const int32_t w = 4000, h = 3000;
    Image big = test_images::blank_image(w, h);
    for (int32_t y = 0; y < h; ++y) {
        // Odd copies run backwards: with a height of 400, y = 399 and y = 400 both read row 399
        // and y = 799 reads row 0, so no seam appears.
        const int32_t sy = (y / s.height) % 2 == 0 ? y % s.height : s.height - 1 - y % s.height;
        for (int32_t x = 0; x < w; ++x) {
            const int32_t sx = (x / s.width) % 2 == 0 ? x % s.width : s.width - 1 - x % s.width;
            std::memcpy(big.pixels.data + 3 * (static_cast<size_t>(y) * w + x),
                        s.pixels.data + 3 * (static_cast<size_t>(sy) * s.width + sx), 3);
        }
    }
    return big;
}

// One tile's inputs for each stage, copied out of the shared TileWork because that is reused for
// the next tile.
struct StageTile {
    TileRect rect;
    TileModel model;
    std::vector<uint8_t> planes[3];    // residual planes as the plane coding sees them
    std::vector<uint8_t> blocks[3];    // entropy blocks (empty: run or stored plane)
    std::vector<int16_t> residuals[3]; // unpacked residuals, as the reconstruction reads them
};

// A picture, its tiles with every stage's inputs, and the scratch for both directions.
struct Pipeline {
    Image image;
    Image rebuilt;  // the decoder's output picture (its pixels as the neighbours)
    TileGrid grid;
    std::vector<StageTile> tiles;
    TileWork encoder;
    TileWork decoder;
    int64_t pixels = 0;
};

// Runs the pipeline once in each direction. The first pass over the tiles fits, predicts and
// codes; the second unpacks the kept planes into residuals. A failed allocation or unpack aborts,
// so the benchmarks get complete inputs.
Pipeline build(Image image) {
    Pipeline p;
    // The picture must be in p before the grid is chosen and rows_of is called, since both read it
    // there.
    p.image = std::move(image);
    p.pixels = static_cast<int64_t>(p.image.width) * p.image.height;
    p.grid = choose_grid(static_cast<uint32_t>(p.image.width), static_cast<uint32_t>(p.image.height), TileChoice::by_rule);
    if (!allocate_tile_work(p.encoder, p.grid.largest_tile_pixels()) ||
        !allocate_tile_work(p.decoder, p.grid.largest_tile_pixels()))
        std::abort();
    const PixelRows rows = test_images::rows_of(p.image);
    const SimdKernels& kernels = simd_kernels();
    TileWork& s = p.encoder;
    // Allows two bytes per pixel of the largest tile, so one buffer serves each plane of each
    // tile.
    std::vector<uint8_t> block(entropy_compress_bound(static_cast<uint32_t>(2 * p.grid.largest_tile_pixels())));
    for_each_tile(p.grid, [&](const TileRect& rect, uint32_t, uint32_t) {
        StageTile t;
        t.rect = rect;
        // The order matters: the reset prepares the scratch for this tile's size, fit_tile fills
        // s.model, and residual_pass works from that model to write the planes.
        reset_tile(s, rect.pixels());
        fit_tile(s.model, rows, rect, kernels);
        residual_pass(s, rows, rect, kernels);
        t.model = s.model;
        for (int c = 0; c < 3; ++c) {
            const uint8_t* plane = s.byte_plane(c);
            const uint32_t length = s.plane_bytes(c);
            t.planes[c].assign(plane, plane + length);
            const uint32_t r = entropy_compress(block.data(), static_cast<uint32_t>(block.size()), plane, length);
            // An error or a size below 2 leaves blocks[c] empty, which plane_decoding takes as
            // nothing to decode.
            if (!entropy_is_error(r) && r >= 2) t.blocks[c].assign(block.data(), block.data() + r);
        }
        p.tiles.push_back(std::move(t));
    });
    TileWork& d = p.decoder;
    p.rebuilt = test_images::blank_image(p.image.width, p.image.height);
    // Loads the true pixels, so the neighbours that reconstruction reads are right from the first
    // tile on.
    std::memcpy(p.rebuilt.pixels.data, p.image.pixels.data, p.image.pixels.count);
    for (StageTile& t : p.tiles) {
        reset_tile(d, t.rect.pixels());
        for (int c = 0; c < 3; ++c) {
            // unpack_plane needs the bytes in place and plane_length set; its residuals land in d
            // and are copied out before the next tile overwrites them.
            std::memcpy(d.byte_plane(c), t.planes[c].data(), t.planes[c].size());
            d.plane_length[c] = static_cast<int32_t>(t.planes[c].size());
            if (!unpack_plane(d, c, kernels)) std::abort();
            t.residuals[c].assign(d.residuals(c), d.residuals(c) + t.rect.pixels());
        }
    }
    return p;
}

Pipeline& photo() {
    // Built at the first call and kept, so the preparation runs once for all photograph
    // benchmarks. They share its scratch, which is why the stages that use it load their inputs
    // again for each tile.
    static Pipeline p = build(photo_image());
    return p;
}
Pipeline& screenshot() {
    static Pipeline p = build(test_images::screenshot_image(2560, 1440));
    return p;
}

void per_pixel(benchmark::State& st, const Pipeline& p) {
    // The rate is pixels times passes over the run's time, and kInvert turns it into seconds per
    // pixel: 12 million pixels in 30 ms give 2.5 ns.
    st.counters["per_px"] =
        benchmark::Counter(static_cast<double>(p.pixels), benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
}

// The kernel table of the level the benchmark's argument names: 0 plain, 1 SSE4.1, 2 AVX2.
const SimdKernels* want_level(benchmark::State& st) {
    // Null means that this level isn't available here; the callers must then return before their
    // loop, as the run is already marked skipped.
    const SimdKernels* kernels = simd_kernels_at(static_cast<SimdLevel>(st.range(0)));
    if (kernels == nullptr) st.SkipWithError("no such twins here");
    return kernels;
}

void weight_fit(benchmark::State& st, Pipeline& p) {
    const SimdKernels* kernels = want_level(st);
    if (kernels == nullptr) return;
    const PixelRows rows = test_images::rows_of(p.image);
    TileSums sums;
    for (auto _ : st) {
        for (const StageTile& t : p.tiles) {
            kernels->normal_sums(rows, t.rect, sums);
            benchmark::DoNotOptimize(sums);
        }
    }
    per_pixel(st, p);
}

void residual(benchmark::State& st, Pipeline& p) {
    const SimdKernels* kernels = want_level(st);
    if (kernels == nullptr) return;
    const PixelRows rows = test_images::rows_of(p.image);
    TileWork& s = p.encoder;
    for (auto _ : st) {
        for (const StageTile& t : p.tiles) {
            reset_tile(s, t.rect.pixels());
            // The stored model replaces the fit, which keeps the weight fit out of this timing.
            s.model = t.model;
            const uint8_t* on = t.model.predictor_on;
            // The vector pass is taken only with pixels to the left and above and all three
            // predictors on. Tiles at the left or top edge, such as the one at x0 = 0, take the
            // scalar pass, which still gets the kernel table.
            if (t.rect.x0 > 0 && t.rect.y0 > 0 && on[0] && on[1] && on[2]) {
                residual_pass_vector(s, rows, t.rect, *kernels);
            } else {
                residual_pass_scalar(s, rows, t.rect, *kernels);
            }
            benchmark::DoNotOptimize(s.byte_planes.data);
        }
    }
    per_pixel(st, p);
}

void plane_coding(benchmark::State& st, Pipeline& p) {
    std::vector<uint8_t> out(entropy_compress_bound(static_cast<uint32_t>(2 * p.grid.largest_tile_pixels())));
    for (auto _ : st) {
        // Codes all three planes of each tile, also those that gave no block in build, since
        // finding that out is part of the cost.
        for (const StageTile& t : p.tiles)
            for (int c = 0; c < 3; ++c)
                benchmark::DoNotOptimize(entropy_compress(out.data(), static_cast<uint32_t>(out.size()), t.planes[c].data(),
                                                          static_cast<uint32_t>(t.planes[c].size())));
    }
    per_pixel(st, p);
}

void plane_decoding(benchmark::State& st, Pipeline& p) {
    std::vector<uint8_t> out(2 * p.grid.largest_tile_pixels() + 64);
    for (auto _ : st) {
        // Planes without a block are skipped, yet per_pixel still divides by the whole picture, so
        // the figure is the cost per picture pixel and not per decoded one.
        for (const StageTile& t : p.tiles)
            for (int c = 0; c < 3; ++c)
                if (!t.blocks[c].empty())
                    benchmark::DoNotOptimize(entropy_decompress(out.data(), 2 * t.rect.pixels(), t.blocks[c].data(),
                                                                static_cast<uint32_t>(t.blocks[c].size())));
    }
    per_pixel(st, p);
}

void unpack(benchmark::State& st, Pipeline& p) {
    const SimdKernels* kernels = want_level(st);
    if (kernels == nullptr) return;
    TileWork& d = p.decoder;
    for (auto _ : st) {
        for (const StageTile& t : p.tiles) {
            reset_tile(d, t.rect.pixels());
            for (int c = 0; c < 3; ++c) {
                // The copy lies inside the timed loop, so its time is part of the figure.
                std::memcpy(d.byte_plane(c), t.planes[c].data(), t.planes[c].size());  // as a plane decoder leaves it
                d.plane_length[c] = static_cast<int32_t>(t.planes[c].size());
                benchmark::DoNotOptimize(unpack_plane(d, c, *kernels));
            }
        }
    }
    per_pixel(st, p);
}

void reconstruction(benchmark::State& st, Pipeline& p) {
    TileWork& d = p.decoder;
    const PixelRowsOut out = test_images::rows_out(p.rebuilt);
    for (auto _ : st) {
        for (const StageTile& t : p.tiles) {
            reset_tile(d, t.rect.pixels());
            for (int c = 0; c < 3; ++c) std::memcpy(d.residuals(c), t.residuals[c].data(), 2 * t.residuals[c].size());
            d.model = t.model;
            // Uses the table from simd_kernels and not a level from the argument, so this stage is
            // registered without one.
            decode_tile(out, d, t.rect, simd_kernels());
        }
        benchmark::DoNotOptimize(p.rebuilt.pixels.data);
    }
    per_pixel(st, p);
}

// The name and the function are separate arguments because they can differ: residual_pass is
// measured by residual. Each use defines a photograph and a screenshot benchmark.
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
// No argument here, because plane_coding doesn't read one.
BENCHMARK(BM_plane_coding_photo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plane_coding_screenshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plane_decoding_photo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plane_decoding_screenshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unpack_photo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unpack_screenshot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reconstruction_photo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reconstruction_screenshot)->Unit(benchmark::kMillisecond);
