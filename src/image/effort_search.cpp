// Effort levels: per tile and channel, the weight candidate whose plane codes smallest; per
// picture, the tile size whose archive is smallest.
#include "image/effort_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "entropy/entropy.hpp"
#include "image/image_archive.hpp"
#include "image/plane_coding.hpp"
#include "predict/candidates.hpp"
#include "predict/predictors.hpp"
#include "predict/residual_pass.hpp"
#include "predict/residual_symbols.hpp"
#include "predict/simd_dispatch.hpp"
#include "predict/weight_fit.hpp"

namespace tilepress::detail {

namespace {

// How one channel of one tile goes into the archive.
struct PlaneChoice {
    PlaneKind kind = PlaneKind::stored;
    uint32_t plane_size = 0;  // N, the plane's byte count
    uint32_t block_size = 0;  // r, the entropy block's size (coded planes)
    uint8_t run_value = 0;
    uint64_t bits = UINT64_MAX;  // side-stream bits plus payload bits
    int16_t weights[3] = {0, 0, 0};
};

uint64_t record_bits(PlaneKind kind, uint32_t plane_size, uint32_t block_size, uint8_t length_bits) {
    switch (kind) {
        case PlaneKind::coded: return 1 + length_bits + 8 * uint64_t{block_size};
        case PlaneKind::run: return 2 + 8 + length_bits;
        case PlaneKind::stored: break;
    }
    return 2 + length_bits + 8 * uint64_t{plane_size};
}

// c log2(c - 1/2) for the counts a histogram holds, tabulated for the small ones.
struct CountCosts {
    static constexpr uint32_t TABLE = 1u << 16;
    std::vector<float> table;
    CountCosts() : table(TABLE) {
        for (uint32_t c = 1; c < TABLE; ++c) table[c] = static_cast<float>(c * std::log2(c - 0.5));
    }
    double operator()(uint32_t c) const { return c < TABLE ? table[c] : c * std::log2(c - 0.5); }
};

const CountCosts& count_costs() {
    static const CountCosts costs;
    return costs;
}

// Byte counts of a plane's main area and escape area, four interleaved tables for speed.
struct PlaneHistogram {
    uint32_t counts[4][256] = {};
    uint32_t total = 0;

    void add(const uint8_t* bytes, uint32_t n) {
        uint32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            ++counts[0][bytes[i]];
            ++counts[1][bytes[i + 1]];
            ++counts[2][bytes[i + 2]];
            ++counts[3][bytes[i + 3]];
        }
        for (; i < n; ++i) ++counts[0][bytes[i]];
        total += n;
    }
};

// Estimated bits of an entropy block of a plane of which the counted bytes are a sample of
// `scale` (1 or more) times fewer, plus a header of about six bits per byte value present and
// the two final states; 0 for one value only. The content is the leave-one-out cost of the
// sample: each byte coded with the probability (c - 1/2) / (n - 1 + 128) that the others of the
// sample give its value (c of n counted; half a count for each of the 256 values). Unlike the
// sample's own entropy it does not favour wide distributions seen in few bytes, which is what
// a small sample of a plane full of rare values looks like.
double estimated_block_bits(const PlaneHistogram& h, double scale, bool& single_value) {
    const CountCosts& cost = count_costs();
    uint32_t present = 0;
    double content = h.total * std::log2(h.total - 1 + 128.0);
    for (int s = 0; s < 256; ++s) {
        const uint32_t c = h.counts[0][s] + h.counts[1][s] + h.counts[2][s] + h.counts[3][s];
        if (c == 0) continue;
        ++present;
        content -= cost(c);
    }
    single_value = present <= 1;
    return single_value ? 0.0 : content * scale + 4 + 6.0 * present + 23;
}

// What a worker of the search works with: the rows of the tile row in hand, the length field's
// width, and its tile scratch.
struct SearchState {
    PixelRows rows;
    uint8_t length_bits = SHORT_LENGTH_BITS;
    TileWork work;
};

// The sums of the three fits, as the reference fit computes them.
void tile_sums(const SearchState& state, const TileRect& tile, bool uniform, TileSums& sums) {
    if (uniform) {
        uniform_tile_sums(state.rows.at(tile.x0, tile.y0), static_cast<uint64_t>(tile.w - 1) * (tile.h - 1), sums);
        return;
    }
    simd_kernels().normal_sums(state.rows, tile, sums);
}

// One trial: a whole tile loop at one full tile size, into its own archive parts.
struct Trial {
    EncodedImage encoded;
    uint32_t tile_width = 0;
    uint32_t tile_height = 0;
    bool ok = false;  // the loop completed (every tile had a channel choice that fits)
    LoopOutcome outcome = LoopOutcome::done;
    uint64_t archive_bytes = UINT64_MAX;
};

// Working memory of one tile loop: per channel the best block or plane so far, and the block of
// the candidate being coded.
struct Scratch {
    Buffer<uint8_t> best[3];    // entropy block (coded) or plane bytes (stored) of each channel's best
    Buffer<uint8_t> candidate;  // block of the candidate being coded
    uint32_t capacity = 0;
    EntropyEncodeCache tables;  // the last entropy tables built: candidates often repeat them

    bool allocate(uint64_t max_tile_pixels) {
        const uint64_t bound = entropy_compress_bound(static_cast<uint32_t>(PLANE_ROOM_PER_PIXEL * max_tile_pixels));
        capacity = static_cast<uint32_t>(bound);
        return best[0].allocate(bound) && best[1].allocate(bound) && best[2].allocate(bound) &&
               candidate.allocate(bound);
    }
};

// Codes `plane` into the candidate block of `scratch`, as the archive's plane coding does, and
// says what its record and payload would cost.
PlaneChoice code_plane(const uint8_t* plane, uint32_t n, Scratch& scratch, uint8_t length_bits) {
    const PlaneRecord record = code_plane(plane, n, scratch.candidate.data, scratch.capacity, &scratch.tables);
    PlaneChoice choice;
    choice.plane_size = n;
    choice.kind = record.kind;
    if (record.kind == PlaneKind::coded) choice.block_size = record.length;
    if (record.kind == PlaneKind::run) choice.run_value = record.value;
    choice.bits = record_bits(choice.kind, n, choice.block_size, length_bits);
    return choice;
}

// Keeps `choice` as channel c's best when it is smaller; its bytes (block, or the plane for a
// stored plane) end up in scratch.best[c].
void keep_if_smaller(PlaneChoice& best, const PlaneChoice& choice, const uint8_t* plane, Scratch& scratch, int c) {
    if (choice.bits >= best.bits) return;
    best = choice;
    if (choice.kind == PlaneKind::coded) {
        std::swap(scratch.best[c], scratch.candidate);
    } else if (choice.kind == PlaneKind::stored) {
        std::memcpy(scratch.best[c].data, plane, choice.plane_size);
    }
}

// Estimates sample a band of `sample_rows` rows in every eight once a tile has eight rows or
// more. A sampled row's residuals are those of the whole plane, the row above being the
// picture's, except in delta coding at column 0 of a tile on the picture's first row (raw
// there, against the pixel above in the sample).
constexpr uint32_t SAMPLE_PERIOD = 8;
constexpr uint32_t SAMPLE_MIN_HEIGHT = 8;

// Estimated bits of channel c's plane with the given weights, from the sampled rows; false when
// a sampled residual leaves the representable range.
bool sampled_estimate(SearchState& state, const TileRegion& t, int c, const int16_t weights[3], uint32_t sample_rows,
                      double& bits, bool& single_value) {
    const uint32_t n = t.w * t.h;
    state.work.plane_pos[c] = 0;
    state.work.escape_pos[c] = static_cast<int32_t>(n);
    state.work.range_exceeded[c] = 0;
    const bool delta = weights[0] == 0 && weights[1] == 0 && weights[2] == 0;
    const uint32_t period = t.h >= SAMPLE_MIN_HEIGHT ? SAMPLE_PERIOD : t.h;
    const uint32_t rows = t.h >= SAMPLE_MIN_HEIGHT ? sample_rows : t.h;
    // The band of each block of eight rows starts at a varying offset (3 per block, modulo the
    // free rows), so that structures of period 8, such as the blocks of a decoded JPEG, are not
    // always sampled at the same phase.
    const uint32_t free_rows = period - rows + 1;
    for (uint32_t block = 0, from = t.y0; from < t.y0 + t.h; ++block, from += period) {
        const uint32_t y = from + (3 * block) % free_rows;
        if (y >= t.y0 + t.h) break;
        const uint32_t h = std::min(rows, t.y0 + t.h - y);
        if (!delta) {
            encode_channel(state.work, state.rows, TileRect{t.x0, y, t.w, h}, c, weights, simd_kernels());
        } else if (t.uniform) {
            delta_encode_uniform_region(state.work, state.rows, TileRect{t.x0, y, t.w, h}, c);
        } else {
            delta_encode_region(state.work, state.rows, TileRect{t.x0, y, t.w, h}, c, simd_kernels());
        }
    }
    if (state.work.range_exceeded[c]) return false;
    const uint8_t* plane = state.work.byte_planes.data + c * state.work.plane_stride;
    PlaneHistogram histogram;
    histogram.add(plane, static_cast<uint32_t>(state.work.plane_pos[c]));
    histogram.add(plane + n, static_cast<uint32_t>(state.work.escape_pos[c]) - n);
    const uint32_t sampled = static_cast<uint32_t>(state.work.plane_pos[c]);
    bits = estimated_block_bits(histogram, sampled == 0 ? 1.0 : static_cast<double>(n) / sampled, single_value);
    return true;
}

const uint8_t* channel_plane(const SearchState& state, int c) { return state.work.byte_plane(c); }

// Coordinate descent on the weights from `weights` (estimated at `bits`): each weight in turn
// moves by +-step while the estimate improves, with steps of 256, 64, 16 and 4 for up to four
// rounds. True when it found better weights (left in `weights`, their estimate in `bits`).
bool refine_weights(SearchState& state, const TileRegion& t, int c, int rounds, uint32_t sample_rows,
                    int16_t weights[3], double& bits) {
    bool improved = false;
    for (int round = 0; round < rounds; ++round) {
        const int32_t step = 256 >> (2 * round);  // 256, 64, 16, 4
        for (int k = 0; k < 3; ++k) {
            for (const int32_t sign : {1, -1}) {
                for (;;) {
                    int16_t trial[3] = {weights[0], weights[1], weights[2]};
                    const int32_t moved = trial[k] + sign * step;
                    if (moved < -4095 || moved > 4095) break;
                    trial[k] = static_cast<int16_t>(moved);
                    double trial_bits = 0.0;
                    bool single_value = false;
                    if (!sampled_estimate(state, t, c, trial, sample_rows, trial_bits, single_value) || !(trial_bits < bits)) break;
                    std::memcpy(weights, trial, sizeof trial);
                    bits = trial_bits;
                    improved = true;
                }
            }
        }
    }
    return improved;
}

// Codes the whole plane of `weights` and keeps it when it is the smallest so far; false when the
// plane cannot be recorded.
bool try_coded(SearchState& state, const TileRegion& t, int c, const int16_t weights[3], Scratch& scratch,
               PlaneChoice& best) {
    uint32_t n = 0;
    if (!candidate_plane(state.work, state.rows, t, c, weights, state.length_bits, n)) return false;
    const uint8_t* plane = channel_plane(state, c);
    PlaneChoice choice = code_plane(plane, n, scratch, state.length_bits);
    std::memcpy(choice.weights, weights, sizeof choice.weights);
    keep_if_smaller(best, choice, plane, scratch, c);
    return true;
}

// Exact judging: every candidate coded, the winner then refined (when asked) by estimates. The
// smallest choice for channel c of the tile ends up in `best`, its bytes in scratch.best[c];
// false when no candidate fits (a plane too long for the length field).
bool search_channel_exact(SearchState& state, const TileRegion& t, int c, const WeightCandidates& candidates,
                          const EffortPlan& plan, Scratch& scratch, PlaneChoice& best) {
    best = PlaneChoice{};
    for (int i = 0; i < candidates.count; ++i) {
        try_coded(state, t, c, candidates.weights[i], scratch, best);
        if (best.kind == PlaneKind::run) break;  // nothing records in fewer bits
    }
    if (best.bits == UINT64_MAX) return false;
    if (plan.refine_rounds > 0 && best.kind == PlaneKind::coded) {
        int16_t weights[3] = {best.weights[0], best.weights[1], best.weights[2]};
        double bits = 0.0;
        bool single_value = false;
        if (sampled_estimate(state, t, c, weights, plan.sample_rows, bits, single_value) &&
            refine_weights(state, t, c, plan.refine_rounds, plan.sample_rows, weights, bits))
            try_coded(state, t, c, weights, scratch, best);
    }
    return true;
}

// A candidate and its estimate.
struct Ranked {
    double bits;
    int index;
};

// Channel c's candidates in the order of their estimates (those whose sampled residuals stay in
// range); returns how many.
int rank_candidates(SearchState& state, const TileRegion& t, int c, const WeightCandidates& candidates,
                    uint32_t sample_rows, Ranked ranked[MAX_WEIGHT_CANDIDATES]) {
    int count = 0;
    for (int i = 0; i < candidates.count; ++i) {
        bool single_value = false;
        double bits = 0.0;
        if (!sampled_estimate(state, t, c, candidates.weights[i], sample_rows, bits, single_value)) continue;
        // One value in the sampled rows (blank rows of a page) says little about the others:
        // such candidates are judged again on four times the rows.
        if (single_value && sample_rows < SAMPLE_PERIOD && t.h >= SAMPLE_MIN_HEIGHT &&
            !sampled_estimate(state, t, c, candidates.weights[i], std::min(4 * sample_rows, SAMPLE_PERIOD), bits,
                              single_value))
            continue;
        ranked[count++] = Ranked{bits, i};
        if (single_value) break;  // a run plane: nothing records in fewer bits
    }
    std::stable_sort(ranked, ranked + count, [](const Ranked& a, const Ranked& b) { return a.bits < b.bits; });
    return count;
}

// Estimate judging for the whole tile: each channel's candidates ranked by estimates, the three
// winners' planes made in one residual pass (the reference encoder's, vector path included), and
// coded. A channel whose winner overshoots the range there is delta-coded, as the pass does; one
// whose plane does not fit the length field takes the next candidate that fits. With
// `with_reference` the least-squares plane is coded too where it did not win, and the smaller
// kept. False when some channel has no candidate that fits.
bool search_tile_estimated(SearchState& state, const TileRegion& t, const WeightCandidates candidates[3],
                           const EffortPlan& plan, bool with_reference, Scratch& scratch, PlaneChoice best[3]) {
    Ranked ranked[3][MAX_WEIGHT_CANDIDATES];
    int count[3];
    for (int c = 0; c < 3; ++c) {
        count[c] = rank_candidates(state, t, c, candidates[c], plan.sample_rows, ranked[c]);
        if (count[c] == 0) return false;
    }
    const TileRect rect{t.x0, t.y0, t.w, t.h};
    TileWork& work = state.work;
    reset_tile(work, rect.pixels());
    for (int c = 0; c < 3; ++c) {
        const int16_t* w = candidates[c].weights[ranked[c][0].index];
        std::memcpy(work.model.weights[c], w, sizeof work.model.weights[c]);
        work.model.predictor_on[c] = (w[0] | w[1] | w[2]) != 0 ? 1 : 0;
    }
    work.model.uniform = t.uniform ? 1 : 0;
    residual_pass(work, state.rows, rect, simd_kernels());

    // The pass's planes first, before any channel is made again.
    const uint32_t length_limit = 1u << state.length_bits;
    bool reference_coded[3] = {};
    for (int c = 0; c < 3; ++c) {
        best[c] = PlaneChoice{};
        const uint32_t n = work.plane_bytes(c);
        if (n >= length_limit) continue;
        PlaneChoice choice = code_plane(work.byte_plane(c), n, scratch, state.length_bits);
        std::memcpy(choice.weights, work.model.weights[c], sizeof choice.weights);
        keep_if_smaller(best[c], choice, work.byte_plane(c), scratch, c);
        reference_coded[c] = std::memcmp(choice.weights, candidates[c].weights[0], sizeof choice.weights) == 0;
    }
    for (int c = 0; c < 3; ++c) {
        for (int k = 1; k < count[c] && best[c].bits == UINT64_MAX; ++k) {
            const int i = ranked[c][k].index;
            if (try_coded(state, t, c, candidates[c].weights[i], scratch, best[c])) reference_coded[c] = i == 0;
        }
        // The reference encoder's plane: the least-squares one, or delta coding where that one
        // leaves the representable range.
        static constexpr int16_t DELTA[3] = {0, 0, 0};
        if (with_reference && !reference_coded[c] && !try_coded(state, t, c, candidates[c].weights[0], scratch, best[c]))
            try_coded(state, t, c, DELTA, scratch, best[c]);
        if (best[c].bits == UINT64_MAX) return false;
    }
    return true;
}

// Copies a chosen plane's payload bytes (`bytes`: the block, or the plane) to `destination` and
// gives its record.
PlaneRecord place_plane(const PlaneChoice& choice, const uint8_t* bytes, uint8_t* destination) {
    PlaneRecord record;
    record.kind = choice.kind;
    switch (choice.kind) {
        case PlaneKind::coded:
            record.length = choice.block_size;
            std::memcpy(destination, bytes, choice.block_size);
            break;
        case PlaneKind::run:
            record.value = choice.run_value;
            record.length = choice.plane_size;
            break;
        case PlaneKind::stored:
            record.length = choice.plane_size;
            std::memcpy(destination, bytes, choice.plane_size);
            break;
    }
    return record;
}

// The search as the tile-row loop's chooser. The tile to the left is a candidate source (its sums
// and chosen weights), so a row of tiles is one job, searched left to right by one worker
// whatever the thread count.
struct SearchChooser {
    static constexpr bool whole_rows = true;
    const EffortPlan& plan;
    Judging judging;

    struct Worker {
        SearchState state;
        Scratch scratch;
        TileSums left_sums = {};
        int16_t left_weights[3][3] = {};
        bool has_left = false;
    };

    bool prepare(Worker& worker, const TileGrid& grid) const {
        const uint64_t largest = std::max<uint64_t>(grid.largest_tile_pixels(), 1);
        worker.state.length_bits = grid.length_bits;
        return allocate_tile_work(worker.state.work, largest) && worker.scratch.allocate(largest);
    }

    void begin_row(Worker& worker) const { worker.has_left = false; }

    TileCodeResult code(Worker& worker, const PixelRows& rows, const TileRect& rect, uint8_t, uint8_t* destination,
                        size_t, TileRecord& record, size_t& used) const {
        SearchState& state = worker.state;
        Scratch& scratch = worker.scratch;
        state.rows = rows;
        const uint32_t x = rect.x0, y = rect.y0, tw = rect.w, th = rect.h;
        reset_tile(state.work, tw * th);
        const bool has_samples = tw > 1 && th > 1;
        const TileRegion region{x, y, tw, th, has_samples && tile_is_uniform(state.rows, rect)};
        TileSums sums = {};
        if (has_samples) tile_sums(state, rect, region.uniform, sums);
        const uint64_t samples = has_samples ? static_cast<uint64_t>(tw - 1) * (th - 1) : 0;
        WeightCandidates candidates[3];
        for (int c = 0; c < 3; ++c) {
            channel_weight_candidates(c, sums[c], samples, plan.candidates, candidates[c]);
            double robust[3];
            const int16_t* fitted = candidates[c].weights[0];
            if ((plan.candidates & CANDIDATE_ROBUST) && !region.uniform && (fitted[0] | fitted[1] | fitted[2]) != 0 &&
                robust_solution(state.rows, x, y, tw, th, c, fitted, robust))
                add_weight_solution(candidates[c], robust);
            if ((plan.candidates & CANDIDATE_LEFT_TILE) && worker.has_left && samples > 0) {
                add_weight_candidate(candidates[c], worker.left_weights[c]);
                uint64_t joined[NORMAL_SUMS];
                for (int k = 0; k < NORMAL_SUMS; ++k) joined[k] = sums[c][k] + worker.left_sums[c][k];
                int16_t fit[3];
                if (reference_weights(joined, fit)) add_weight_candidate(candidates[c], fit);
            }
        }
        PlaneChoice best[3];
        if (judging == Judging::exact) {
            for (int c = 0; c < 3; ++c)
                if (!search_channel_exact(state, region, c, candidates[c], plan, scratch, best[c]))
                    return TileCodeResult::length_overflow;
        } else if (!search_tile_estimated(state, region, candidates, plan, judging == Judging::estimate_then_reference,
                                          scratch, best)) {
            return TileCodeResult::length_overflow;
        }
        used = 0;
        for (int c = 0; c < 3; ++c) {
            record.planes[c] = place_plane(best[c], scratch.best[c].data, destination + used);
            used += record.planes[c].payload_bytes();
            std::memcpy(record.weights[c], best[c].weights, sizeof record.weights[c]);
        }
        std::memcpy(worker.left_sums, sums, sizeof worker.left_sums);
        std::memcpy(worker.left_weights, record.weights, sizeof worker.left_weights);
        worker.has_left = samples > 0;
        return TileCodeResult::done;
    }
};

// One trial: the tile-row loop at the trial's tile size with the search as its chooser.
void run_trial(Trial& trial, uint32_t width, uint32_t height, const RowInput& input, const EffortPlan& plan,
               Judging judging, unsigned threads) {
    SearchChooser chooser{plan, judging};
    const TileGrid grid = make_grid(width, height, trial.tile_width, trial.tile_height);
    trial.outcome = code_tile_rows(grid, input, threads, chooser, trial.encoded);
    trial.ok = trial.outcome == LoopOutcome::done;
    if (trial.ok)
        trial.archive_bytes = IMAGE_ARCHIVE_FRAME_BYTES + uint64_t{trial.encoded.side_size} + trial.encoded.payload.size;
}

}  // namespace

bool candidate_plane(TileWork& state, const PixelRows& pixels, const TileRegion& t, int c, const int16_t weights[3],
                     uint8_t length_bits, uint32_t& plane_size) {
    const TileRect rect{t.x0, t.y0, t.w, t.h};
    const uint32_t n = t.w * t.h;
    state.plane_pos[c] = 0;
    state.escape_pos[c] = static_cast<int32_t>(n);
    state.plane_length[c] = static_cast<int32_t>(n);
    state.range_exceeded[c] = 0;
    if (weights[0] == 0 && weights[1] == 0 && weights[2] == 0) {
        if (t.uniform) {
            delta_encode_uniform_region(state, pixels, rect, c);
        } else {
            delta_encode_region(state, pixels, rect, c, simd_kernels());
        }
    } else {
        encode_channel(state, pixels, rect, c, weights, simd_kernels());
    }
    if (state.range_exceeded[c]) return false;
    plane_size = static_cast<uint32_t>(state.escape_pos[c]);
    return plane_size < (1u << length_bits);
}

EffortPlan effort_plan(int effort) {
    EffortPlan plan;
    // Levels 2 and 3 judge by estimates and leave out the costlier fits.
    plan.candidates = CANDIDATES_ALL & ~CANDIDATE_ROBUST & ~CANDIDATE_REDUCED_ALWAYS;
    plan.judging = Judging::estimate;
    plan.sample_rows = 1;
    if (effort <= 2) return plan;
    plan.sample_rows = 2;
    if (effort == 3) {
        plan.judging = Judging::estimate_then_reference;
        static constexpr uint32_t BASES[3][2] = {{128, 80}, {96, 64}, {128, 128}};
        plan.trials = 3;
        std::memcpy(plan.tile_base, BASES, sizeof BASES);
        return plan;
    }
    plan.sample_rows = 4;
    plan.candidates = CANDIDATES_ALL;
    plan.judging = Judging::exact;
    plan.refine_rounds = 4;
    static constexpr uint32_t BASES[MAX_TILE_TRIALS][2] = {{128, 80}, {64, 40}, {48, 40}, {64, 64},
                                                           {32, 32},  {96, 64}, {128, 128}, {192, 128}};
    plan.trials = MAX_TILE_TRIALS;
    std::memcpy(plan.tile_base, BASES, sizeof BASES);
    return plan;
}

LoopOutcome compress_searched(EncodedImage& out, uint32_t width, uint32_t height, const RowInput& input,
                              const EffortPlan& plan, unsigned threads) {
    // Distinct full tiles only: small pictures give the same tile for several bases.
    std::vector<Trial> trials(static_cast<size_t>(std::max(plan.trials, 1)) + 1);
    size_t count = 0;
    auto add_trial = [&](uint32_t tw, uint32_t th) {
        for (size_t i = 0; i < count; ++i)
            if (trials[i].tile_width == tw && trials[i].tile_height == th) return;
        trials[count].tile_width = tw;
        trials[count].tile_height = th;
        ++count;
    };
    for (int i = 0; i < plan.trials; ++i)
        add_trial(choose_tile_size(width, plan.tile_base[i][0]), choose_tile_size(height, plan.tile_base[i][1]));

    // Only the smallest archive so far is kept; the others' buffers go at once.
    Trial* best = nullptr;
    auto run_all = [&](size_t from) {
        // The reference fit is coded beside the estimated best only where the reference encoder's
        // own tile is tried, which is enough for never losing to it.
        for (size_t i = from; i < count; ++i) {
            const Judging judging =
                i > 0 && plan.judging == Judging::estimate_then_reference ? Judging::estimate : plan.judging;
            run_trial(trials[i], width, height, input, plan, judging, threads);
            if (!trials[i].ok) {
                trials[i].encoded = EncodedImage{};
                if (trials[i].outcome != LoopOutcome::length_overflow) return false;
                continue;
            }
            if (best != nullptr && trials[i].archive_bytes >= best->archive_bytes) {
                trials[i].encoded = EncodedImage{};
                continue;
            }
            if (best != nullptr) best->encoded = EncodedImage{};
            best = &trials[i];
        }
        return true;
    };
    // A failure other than a tile without a fitting candidate (no memory, the source stopped)
    // ends the search.
    auto failure = [&]() {
        for (size_t i = 0; i < count; ++i)
            if (!trials[i].ok && trials[i].outcome != LoopOutcome::length_overflow) return trials[i].outcome;
        return LoopOutcome::out_of_memory;
    };
    if (!run_all(0)) return failure();

    // A trial fails when some tile has a plane too long for 15-bit lengths in every candidate;
    // 128 x 80 tiles always fit them, as the reference encoder's restart knows.
    bool failed = false;
    for (size_t i = 0; i < count; ++i) failed = failed || !trials[i].ok;
    if (failed) {
        const size_t from = count;
        add_trial(TILE_BASE_WIDTH, TILE_BASE_HEIGHT);
        if (count > from && !run_all(from)) return failure();
    }
    if (best == nullptr) return LoopOutcome::out_of_memory;
    out = std::move(best->encoded);
    return LoopOutcome::done;
}

}  // namespace tilepress::detail
