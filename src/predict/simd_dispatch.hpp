// The one place that chooses between the plain loops and their SIMD twins: a table of kernels
// per level, filled once from the CPU probe. The twins give the same bytes as the plain loops;
// every caller takes its loops from a table, the twin tests take the tables of each level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "predict/tile_work.hpp"
#include "predict/weight_fit.hpp"

namespace tilepress::detail {

struct ResidualWriter;

// Levels of the twins: the plain loops, SSE4.1, or AVX2 where there is an AVX2 twin (and SSE4.1
// elsewhere).
enum class SimdLevel : uint8_t { plain, sse41, avx2 };

// Tile reconstruction of a group of rows from p on (the row above them and the pixels left of
// them already rebuilt, none on image row 0), `count` pixels each (at least the group's row
// count); residual of row k's pixel x at index i0 + k * row_step + x of each channel's plane.
// modes: bit c set when channel c is predictive (else delta-coded against the left neighbour).
using DecodeRowsFn = void (*)(int modes, uint8_t* p, int32_t stride, uint32_t count, const int16_t* const residuals[3],
                              int32_t i0, int32_t row_step, const int16_t (&weights)[3][3]);

// Coding of `count` components of channel c of a row into `out`, as many as the loop's width
// allows: returns how many it coded, the caller codes the rest. Delta: from q (the component;
// its left neighbour 3 bytes before). Predicted: from `pixel` (its red component; the pixel has
// all three neighbours), out.largest takes the largest zigzag value.
using DeltaRowFn = uint32_t (*)(const uint8_t* q, uint32_t count, int c, ResidualWriter& out);
using PredictedRowFn = uint32_t (*)(int c, const uint8_t* pixel, int32_t stride, uint32_t count,
                                    const int16_t weights[3], ResidualWriter& out);

struct SimdKernels {
    SimdLevel level = SimdLevel::plain;
    // Vector path of the residual pass, one row: zigzag values of the row's first m pixels (m a
    // multiple of 4) for the three channels at row_pos of the 16-bit planes, with the running
    // maxima raised lane by lane.
    void (*row_values)(TileWork& work, const uint8_t* row, ptrdiff_t stride, uint32_t m, int32_t lane_max[3][4]);
    // Vector path, once per tile: the 16-bit planes narrowed to the byte planes.
    void (*narrow_planes)(TileWork& work);
    // n literal plane bytes to residuals; returns the largest byte seen.
    uint32_t (*unpack_literals)(const uint8_t* bytes, int16_t* residuals, int32_t n);
    // n plane bytes with markers to residuals, escape bytes taken from `escape` on (below
    // `length`); false for a marker whose escape byte is missing.
    bool (*unpack_escaped)(const uint8_t* bytes, int16_t* residuals, int32_t n, int32_t& escape, int32_t length);
    // The weight fit's sums of all three channels.
    void (*normal_sums)(const PixelRows& pixels, const TileRect& tile, TileSums& out);
    DeltaRowFn delta_row;            // sixteen per step, or none
    PredictedRowFn predicted_wide;   // sixteen per step, or none
    PredictedRowFn predicted_row;    // eight per step, or none
    DecodeRowsFn decode_rows_wide;   // eight rows, or null
    DecodeRowsFn decode_rows;        // four rows, or null
};

// The table of the widest level this build and CPU run.
const SimdKernels& simd_kernels();

// The table of `level`, or null when this build or CPU cannot run it.
const SimdKernels* simd_kernels_at(SimdLevel level);

// The widest level this build and CPU run.
inline SimdLevel simd_best_level() { return simd_kernels().level; }

}  // namespace tilepress::detail
