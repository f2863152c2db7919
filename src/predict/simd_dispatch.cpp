// The kernel tables of each level, filled once from the CPU probe. Compiled without any
// instruction-set flag: it only takes the twins' addresses.
#include "predict/simd_dispatch.hpp"

#include "common/cpu_features.hpp"
#include "predict/residual_pass.hpp"
#include "predict/residual_symbols.hpp"
#include "predict/simd_twins.hpp"

namespace tilepress::detail {

namespace {

// Stands in where a level has no loop for this: 0 says that no component was coded and `out` is
// untouched, so the caller codes the whole row itself and needs no null test.
uint32_t no_delta_row(const uint8_t*, uint32_t, int, ResidualWriter&) { return 0; }
uint32_t no_predicted_row(int, const uint8_t*, int32_t, uint32_t, const int16_t[3], ResidualWriter&) { return 0; }

SimdKernels plain_kernels() {
    SimdKernels k;
    k.level = SimdLevel::plain;
    k.row_values = vector_row_values_scalar;
    k.narrow_planes = narrow_word_planes_scalar;
    k.unpack_literals = unpack_literals_scalar;
    k.unpack_escaped = unpack_escaped_scalar;
    k.normal_sums = tile_normal_sums_scalar;
    k.delta_row = no_delta_row;
    k.predicted_wide = no_predicted_row;
    k.predicted_row = no_predicted_row;
    // Null rather than a stub: a DecodeRowsFn returns void and could not report that it rebuilt
    // nothing, so test these two before calling.
    k.decode_rows_wide = nullptr;
    k.decode_rows = nullptr;
    return k;
}

// `level` and `runs` are indexed by the numeric value of SimdLevel, so the enum's order must stay
// plain 0, sse41 1, avx2 2.
struct Tables {
    SimdKernels level[3];
    bool runs[3] = {true, false, false};
    SimdLevel best = SimdLevel::plain;
};

Tables fill_tables() {
    Tables t;
    for (SimdKernels& k : t.level) k = plain_kernels();
#if TILEPRESS_HAVE_SSE41
    const CpuFeatures& cpu = cpu_features();
    if (cpu.sse41) {
        SimdKernels& k = t.level[1];
        k.level = SimdLevel::sse41;
        k.row_values = vector_row_values_sse41;
        k.narrow_planes = narrow_word_planes_sse41;
        k.unpack_literals = unpack_literals_sse41;
        k.unpack_escaped = unpack_escaped_sse41;
        k.normal_sums = tile_normal_sums_sse41;
        k.delta_row = delta_row_sse41;
        k.predicted_row = predicted_row_sse41;
        k.decode_rows = decode_rows4_sse41;
        t.runs[1] = true;
        t.best = SimdLevel::sse41;
        if (cpu.avx2) {
            SimdKernels& a = t.level[2];
            // Copy first, then override: loops without an AVX2 twin, such as narrow_planes and
            // delta_row, stay the SSE4.1 ones, and the copied `level` must be set again.
            a = k;
            a.level = SimdLevel::avx2;
            a.row_values = vector_row_values_avx2;
            a.normal_sums = tile_normal_sums_avx2;
            a.predicted_wide = predicted_row_avx2;
            a.decode_rows_wide = decode_rows8_avx2;
            t.runs[2] = true;
            t.best = SimdLevel::avx2;
        }
    }
#endif
    return t;
}

const Tables& tables() {
    // A function-local static is initialised once, even with concurrent first callers, and lives
    // until program exit, so references and pointers into it stay valid.
    static const Tables t = fill_tables();
    return t;
}

}  // namespace

const SimdKernels& simd_kernels() {
    const Tables& t = tables();
    return t.level[static_cast<int>(t.best)];
}

const SimdKernels* simd_kernels_at(SimdLevel level) {
    const Tables& t = tables();
    const int i = static_cast<int>(level);
    // With SSE4.1 but no AVX2, runs is {true, true, false}: asking for avx2 gives null, although
    // level[2] holds the plain loops.
    return t.runs[i] ? &t.level[i] : nullptr;
}

}  // namespace tilepress::detail
