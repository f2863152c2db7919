// CPU probe. Compiled without any instruction-set flag, so that it runs on every processor the
// plain build runs on.
#include "common/cpu_features.hpp"

namespace tilepress::detail {

namespace {

CpuFeatures probe() {
    CpuFeatures features;
#if TILEPRESS_HAVE_SSE41
    __builtin_cpu_init();
    features.sse41 = __builtin_cpu_supports("sse4.1");
    features.avx2 = features.sse41 && __builtin_cpu_supports("avx2");
    features.bmi2 = __builtin_cpu_supports("bmi2");
#endif
    return features;
}

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = probe();
    return features;
}

}  // namespace tilepress::detail
