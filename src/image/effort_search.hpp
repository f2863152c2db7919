// Encoder effort levels above 1: a search over the choices the archive leaves to the encoder, the
// full tile size of the picture and the nine weights of every tile, for the smallest archive. The
// archives are ordinary ones; the decoder knows nothing of levels.
//
//   level 1  the reference encoder: tiles by the tile rule from 128 x 80, least-squares weights.
//   level 2  the rule's tiles; per tile and channel the least-squares fit and its alternatives:
//            delta coding; the gradient, "up" and "left" (green); the colour difference, a copy
//            of the pixel's green and the neighbours' mean (red, blue); least squares held to
//            unit gain (plus half a level against the prediction's floor), and the plain fit
//            scaled to that gain; a fit on fewer regressors where least squares is singular
//            (grey pixels); the left tile's weights and the fit of both tiles. Each is judged by
//            an entropy estimate from one row in eight of its plane; the best one is produced
//            whole and coded.
//   level 3  the same over three tile sizes (the rule from 128 x 80, 96 x 64 and 128 x 128),
//            the smallest archive kept; estimates from two rows in eight; on the reference
//            tiles the least-squares plane is coded beside the estimated best and the smaller
//            kept.
//   level 4  also a fit reweighted against outliers and one on fewer regressors everywhere;
//            every candidate coded (the winner's block kept, never coded twice), the winner's
//            weights then refined by coordinate descent on estimates from four rows in eight;
//            eight tile sizes from 32 x 32 to 192 x 128.
// Levels 3 and 4 are never larger than level 1, whose choices they try too (unless level 1 had
// to restart with 128 x 80 tiles, for planes too long for 15-bit lengths, and they did not).
// Every level gives the same bytes whatever the number of threads: workers share a trial's tile
// rows, each row is searched on its own and the rows are joined in order; the smallest trial
// wins, the earlier on a tie.
#pragma once

#include <cstdint>

#include "image/image.hpp"
#include "image/tile_row_loop.hpp"
#include "image/tile_grid.hpp"
#include "predict/tile_work.hpp"
#include "common/status.hpp"

namespace tilepress::detail {

constexpr int EFFORT_REFERENCE = 1;
constexpr int EFFORT_TOP = ::tilepress::MAX_EFFORT;

// How candidates of a tile channel are judged.
enum class Judging : uint8_t {
    estimate,                 // order-0 entropy of the plane; only the best is entropy-coded
    estimate_then_reference,  // as estimate, and the reference fit is coded too; the smaller is kept
    exact,                    // every candidate entropy-coded
};

constexpr int MAX_TILE_TRIALS = 8;

struct EffortPlan {
    uint32_t candidates = 0;  // CANDIDATE_* set (predict/candidates.hpp)
    Judging judging = Judging::estimate;
    uint32_t sample_rows = 2;  // rows of every eight that estimates look at (1 to 8)
    int refine_rounds = 0;     // exact judging: rounds of coordinate descent on the winner's weights (0 to 4)
    int trials = 1;
    // Bases given to the tile rule: the full tile of a trial is the rule's choice from each base.
    uint32_t tile_base[MAX_TILE_TRIALS][2] = {{TILE_BASE_WIDTH, TILE_BASE_HEIGHT}};
};

// A tile of the picture; `uniform` when it has one colour throughout.
struct TileRegion {
    uint32_t x0, y0, w, h;
    bool uniform;
};

// Fills channel c's plane of the tile (cursors of channel c reset first) with the given weights,
// all zero meaning delta coding, and gives its byte count. False when a residual leaves the
// representable range or the byte count does not fit the length field (length_bits): the
// candidate cannot be recorded, as the reference encoder could not record such a plane either.
bool candidate_plane(TileWork& work, const PixelRows& pixels, const TileRegion& tile, int c, const int16_t weights[3],
                     uint8_t length_bits, uint32_t& plane_size);

// The plan of an effort level from 2 to EFFORT_TOP.
EffortPlan effort_plan(int effort);

// Compresses the width x height picture of `input` by the plan into `out`, each trial through the
// tile-row loop with `threads` workers (at least 1). A source is read once per trial, so a plan
// of several trials needs the rows in place.
[[nodiscard]] LoopOutcome compress_searched(EncodedImage& out, uint32_t width, uint32_t height, const RowInput& input,
                                            const EffortPlan& plan, unsigned threads);

}  // namespace tilepress::detail
