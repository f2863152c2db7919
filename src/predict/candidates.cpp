// Weight candidates of one channel of one tile: the reference fit, fixed predictors, a
// unit-gain least-squares fit and a fit on fewer regressors for singular systems.
#include "predict/candidates.hpp"

#include <cmath>
#include <cstring>

namespace tilepress::detail {

namespace {

constexpr int GREEN = 1;

// The symmetric normal matrix (row-major) and right-hand side of one channel's sums.
void normal_system(const uint64_t sums[NORMAL_SUMS], double matrix[9], double rhs[3]) {
    // Every sum is an integer below 2^53, so the conversions are exact.
    const double s00 = static_cast<double>(sums[0]), s01 = static_cast<double>(sums[1]);
    const double s02 = static_cast<double>(sums[2]), s11 = static_cast<double>(sums[3]);
    const double s12 = static_cast<double>(sums[4]), s22 = static_cast<double>(sums[5]);
    const double m[9] = {s00, s01, s02, s01, s11, s12, s02, s12, s22};
    std::memcpy(matrix, m, sizeof m);
    for (int k = 0; k < 3; ++k) rhs[k] = static_cast<double>(sums[6 + k]);
}

void add_candidate(WeightCandidates& out, const int16_t weights[3]) {
    for (int i = 0; i < out.count; ++i)
        if (std::memcmp(out.weights[i], weights, sizeof out.weights[i]) == 0) return;
    if (out.count == MAX_WEIGHT_CANDIDATES) return;
    std::memcpy(out.weights[out.count++], weights, sizeof out.weights[0]);
}

// Quantizes a solution as the reference fit does and adds it when the fit would accept it.
void add_solution(WeightCandidates& out, const double solution[3]) {
    int16_t weights[3];
    if (quantize_weights(solution, weights)) add_candidate(out, weights);
}

// Least squares constrained to a·s = gain, where a·s is the prediction of a flat area of level 1
// (green: the three weights' sum; red and blue: twice the first and third plus the second). The
// gain sits slightly above 1 so that the prediction's floor loses half a level on average rather
// than the whole fraction: gain = 1 + 0.5 / level, the level estimated from the sums.
bool unit_gain_solution(int c, const uint64_t sums[NORMAL_SUMS], uint64_t samples, double solution[3],
                        double scaled[3], bool& has_scaled) {
    has_scaled = false;
    double matrix[9], rhs[3];
    normal_system(sums, matrix, rhs);
    double factor[9];
    std::memcpy(factor, matrix, sizeof factor);
    double s[3] = {rhs[0], rhs[1], rhs[2]};
    if (!cholesky_solve3(factor, s)) return false;
    const double a[3] = {c == GREEN ? 1.0 : 2.0, 1.0, c == GREEN ? 1.0 : 2.0};
    double u[3] = {a[0], a[1], a[2]};
    std::memcpy(factor, matrix, sizeof factor);
    if (!cholesky_solve3(factor, u)) return false;
    const double au = a[0] * u[0] + a[1] * u[1] + a[2] * u[2];
    if (!(au > 0.0)) return false;
    // Green's second regressor is the component above, red's and blue's first the sum of two.
    const double square_mean = static_cast<double>(c == GREEN ? sums[3] : sums[0]) / static_cast<double>(samples);
    double level = std::sqrt(square_mean) / (c == GREEN ? 1.0 : 2.0);
    if (level < 16.0) level = 16.0;
    const double gain = 1.0 + 0.5 / level;
    const double as = a[0] * s[0] + a[1] * s[1] + a[2] * s[2];
    const double lambda = (gain - as) / au;
    for (int k = 0; k < 3; ++k) solution[k] = s[k] + lambda * u[k];
    // The plain fit scaled to the same gain.
    if (as > 0.5) {
        for (int k = 0; k < 3; ++k) scaled[k] = s[k] * (gain / as);
        has_scaled = true;
    }
    return true;
}

// Least squares on a subset of the regressors (the others get weight 0), solved directly; false
// when the subsystem is singular relative to its own scale.
bool subset_solution(const double matrix[9], const double rhs[3], const int* index, int count, double solution[3],
                     double& explained) {
    solution[0] = solution[1] = solution[2] = 0.0;
    constexpr double RELATIVE_PIVOT = 1e-9;
    if (count == 1) {
        const double a = matrix[4 * index[0]];
        if (!(a > 0.0)) return false;
        solution[index[0]] = rhs[index[0]] / a;
    } else {
        const int i = index[0], j = index[1];
        const double a = matrix[3 * i + i], b = matrix[3 * i + j], d = matrix[3 * j + j];
        const double det = a * d - b * b;
        if (!(a > 0.0) || !(d > 0.0) || !(det > RELATIVE_PIVOT * a * d)) return false;
        solution[i] = (d * rhs[i] - b * rhs[j]) / det;
        solution[j] = (a * rhs[j] - b * rhs[i]) / det;
    }
    // With the target's energy common to all subsets, the largest s·T leaves the least error.
    explained = solution[0] * rhs[0] + solution[1] * rhs[1] + solution[2] * rhs[2];
    return true;
}

// The best fit on two regressors, or on one when no pair is solvable.
bool reduced_solution(const uint64_t sums[NORMAL_SUMS], double solution[3]) {
    double matrix[9], rhs[3];
    normal_system(sums, matrix, rhs);
    static constexpr int PAIRS[3][2] = {{1, 2}, {0, 1}, {0, 2}};
    static constexpr int SINGLES[3][1] = {{1}, {2}, {0}};
    bool found = false;
    double best = 0.0;
    for (int round = 0; round < 2 && !found; ++round) {
        for (int k = 0; k < 3; ++k) {
            double s[3], explained = 0.0;
            const bool solved = round == 0 ? subset_solution(matrix, rhs, PAIRS[k], 2, s, explained)
                                           : subset_solution(matrix, rhs, SINGLES[k], 1, s, explained);
            if (solved && (!found || explained > best)) {
                found = true;
                best = explained;
                std::memcpy(solution, s, sizeof s);
            }
        }
    }
    return found;
}

// Regressors and target of channel c at pixel p (its red component), the row above `stride`
// bytes earlier.
inline void sample_of(int c, const uint8_t* p, int32_t stride, double r[3], double& t) {
    const uint8_t* a = p - stride;
    if (c == GREEN) {
        r[0] = a[-2];
        r[1] = a[1];
        r[2] = p[-2];
    } else {
        r[0] = p[c - 3] + a[c];
        r[1] = p[1];
        r[2] = p[-2] + a[1];
    }
    t = p[c];
}

}  // namespace

void add_weight_solution(WeightCandidates& out, const double solution[3]) { add_solution(out, solution); }

void add_weight_candidate(WeightCandidates& out, const int16_t weights[3]) { add_candidate(out, weights); }

bool robust_solution(const PixelRows& pixels, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int c,
                     const int16_t weights[3], double solution[3]) {
    if (w < 2 || h < 2) return false;
    const int32_t stride = static_cast<int32_t>(pixels.stride);
    const double k0 = weights[0] / 1024.0, k1 = weights[1] / 1024.0, k2 = weights[2] / 1024.0;
    double absolute = 0.0;
    for (uint32_t y = y0 + 1; y < y0 + h; ++y) {
        const uint8_t* row = pixels.row(y);
        for (uint32_t x = x0 + 1; x < x0 + w; ++x) {
            double r[3], t;
            sample_of(c, row + 3 * static_cast<size_t>(x), stride, r, t);
            absolute += std::fabs(t - (k0 * r[0] + k1 * r[1] + k2 * r[2]));
        }
    }
    const double samples = static_cast<double>(w - 1) * (h - 1);
    const double scale = 2.0 * absolute / samples;
    if (!(scale > 0.0)) return false;
    double m[9] = {}, rhs[3] = {};
    for (uint32_t y = y0 + 1; y < y0 + h; ++y) {
        const uint8_t* row = pixels.row(y);
        for (uint32_t x = x0 + 1; x < x0 + w; ++x) {
            double r[3], t;
            sample_of(c, row + 3 * static_cast<size_t>(x), stride, r, t);
            const double e = std::fabs(t - (k0 * r[0] + k1 * r[1] + k2 * r[2])) / scale;
            const double weight = e > 1.0 ? 1.0 / e : 1.0;
            for (int i = 0; i < 3; ++i) {
                for (int j = i; j < 3; ++j) m[3 * i + j] += weight * r[i] * r[j];
                rhs[i] += weight * t * r[i];
            }
        }
    }
    if (!cholesky_solve3(m, rhs)) return false;
    std::memcpy(solution, rhs, sizeof rhs);
    return true;
}

bool reference_weights(const uint64_t sums[NORMAL_SUMS], int16_t weights[3]) {
    double matrix[9], rhs[3];
    normal_system(sums, matrix, rhs);
    int16_t fitted[3] = {0, 0, 0};
    const bool accepted = cholesky_solve3(matrix, rhs) && quantize_weights(rhs, fitted);
    for (int k = 0; k < 3; ++k) weights[k] = accepted ? fitted[k] : 0;
    return accepted;
}

void channel_weight_candidates(int c, const uint64_t sums[NORMAL_SUMS], uint64_t samples, uint32_t set,
                               WeightCandidates& out) {
    out.count = 0;
    int16_t reference[3];
    const bool fitted = reference_weights(sums, reference);
    add_candidate(out, reference);
    if (set & CANDIDATE_ZEROS) {
        static constexpr int16_t ZEROS[3] = {0, 0, 0};
        add_candidate(out, ZEROS);
    }
    const bool green = c == GREEN;
    if (set & CANDIDATE_NEIGHBOUR) add_candidate(out, green ? GREEN_GRADIENT : COLOUR_DIFFERENCE);
    if (set & CANDIDATE_COPY) add_candidate(out, green ? GREEN_UP : SAME_AS_GREEN);
    if (set & CANDIDATE_MORE_FIXED) add_candidate(out, green ? GREEN_LEFT : NEIGHBOUR_MEAN);
    if (samples == 0) return;  // no sums: nothing to fit
    double solution[3];
    double scaled[3];
    bool has_scaled = false;
    if ((set & CANDIDATE_UNIT_GAIN) && unit_gain_solution(c, sums, samples, solution, scaled, has_scaled)) {
        add_solution(out, solution);
        if (has_scaled) add_solution(out, scaled);
    }
    const bool reduce = (set & CANDIDATE_REDUCED_ALWAYS) || ((set & CANDIDATE_REDUCED) && !fitted);
    if (reduce && reduced_solution(sums, solution)) add_solution(out, solution);
}

}  // namespace tilepress::detail
