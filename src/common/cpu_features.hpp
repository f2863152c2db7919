// What the processor this process runs on can execute, probed once.
#pragma once

namespace tilepress::detail {

struct CpuFeatures {
    bool sse41 = false;
    bool avx2 = false;
    bool bmi2 = false;
};

// The probe's answer, taken at the first call (thread-safe) and the same for the whole process.
// A build without the SIMD twins answers false everywhere, so nothing calls a twin it lacks.
const CpuFeatures& cpu_features();

}  // namespace tilepress::detail
