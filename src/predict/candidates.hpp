// Weight candidates of one channel of one tile, for the encoder's higher effort levels: the
// least-squares fit of the reference encoder and the alternatives worth trying against it.
#pragma once

#include <cstdint>

#include "predict/tile_work.hpp"
#include "predict/weight_fit.hpp"

namespace tilepress::detail {

// Which alternatives a search tries, as bits of a set. The reference fit always comes first.
constexpr uint32_t CANDIDATE_ZEROS = 1u << 0;        // delta coding
constexpr uint32_t CANDIDATE_NEIGHBOUR = 1u << 1;    // green: gradient; red, blue: colour difference
constexpr uint32_t CANDIDATE_COPY = 1u << 2;         // green: up; red, blue: the pixel's own green
constexpr uint32_t CANDIDATE_MORE_FIXED = 1u << 3;   // green: left; red, blue: mean of left and up
constexpr uint32_t CANDIDATE_UNIT_GAIN = 1u << 4;    // least squares constrained to unit gain
constexpr uint32_t CANDIDATE_REDUCED = 1u << 5;      // a fit on fewer regressors when the full one fails
constexpr uint32_t CANDIDATE_REDUCED_ALWAYS = 1u << 6;  // ... also when it does not
constexpr uint32_t CANDIDATE_ROBUST = 1u << 7;          // least squares reweighted against outliers
constexpr uint32_t CANDIDATE_LEFT_TILE = 1u << 8;      // the left tile's weights, and the fit of both tiles
constexpr uint32_t CANDIDATES_ALL = (1u << 9) - 1;

constexpr int MAX_WEIGHT_CANDIDATES = 12;

struct WeightCandidates {
    int count = 0;
    int16_t weights[MAX_WEIGHT_CANDIDATES][3] = {};
};

// Fixed predictors, 10 fraction bits.
inline constexpr int16_t GREEN_GRADIENT[3] = {-1024, 1024, 1024};  // up + left - up-left
inline constexpr int16_t GREEN_UP[3] = {0, 1024, 0};
inline constexpr int16_t GREEN_LEFT[3] = {0, 0, 1024};
// Red or blue: its neighbours' mean plus the pixel's green minus the green neighbours' mean.
inline constexpr int16_t COLOUR_DIFFERENCE[3] = {512, 1024, -512};
inline constexpr int16_t SAME_AS_GREEN[3] = {0, 1024, 0};
inline constexpr int16_t NEIGHBOUR_MEAN[3] = {512, 0, 0};

// The reference fit from one channel's exact normal sums (S00, S01, S02, S11, S12, S22, T0, T1,
// T2): the least-squares weights the reference encoder stores, or zeros when it rejects them.
// Returns true when the weights are the fitted ones.
bool reference_weights(const uint64_t sums[NORMAL_SUMS], int16_t weights[3]);

// A least-squares fit of channel c over the tile (x0, y0, w, h) in which each sample counts
// with 1 / max(1, |e| / k), e its residual under `weights` and k twice the mean |e|: edges and
// outliers pull the weights less. Two passes over the samples. False when the tile has no
// samples or the weighted system is singular; else the solution (not yet quantized).
bool robust_solution(const PixelRows& pixels, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int c,
                     const int16_t weights[3], double solution[3]);

// Adds the quantized solution to the candidates when the reference fit would accept it.
void add_weight_solution(WeightCandidates& out, const double solution[3]);

// Adds a triple (all three in -4095..4095) unless it is among the candidates already or there
// is no room left.
void add_weight_candidate(WeightCandidates& out, const int16_t weights[3]);

// Candidates for channel c (0 red, 1 green, 2 blue) of a tile with `samples` fit samples and the
// given sums, distinct triples only, the reference fit first. Every triple lies in -4095..4095.
void channel_weight_candidates(int c, const uint64_t sums[NORMAL_SUMS], uint64_t samples, uint32_t set,
                               WeightCandidates& out);

}  // namespace tilepress::detail
