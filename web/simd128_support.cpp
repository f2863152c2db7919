// The processor probe of the WebAssembly SIMD128 module (tilepress_wasm_simd), in place of the
// x86 one: emscripten compiles the SSE4.1 twins to 128-bit WebAssembly SIMD, which every engine
// that loads this module runs, while the AVX2 and BMI2 twins have no counterpart. So the probe
// answers SSE4.1 only, and the AVX2 entry points that the dispatch table names are never called.
#include <cstdlib>

#include "common/cpu_features.hpp"
#include "predict/simd_twins.hpp"

namespace tilepress::detail {

const CpuFeatures& cpu_features() {
    static const CpuFeatures features{true, false, false};
    return features;
}

void vector_row_values_avx2(TileWork&, const uint8_t*, ptrdiff_t, uint32_t, int32_t[3][4]) { std::abort(); }
void tile_normal_sums_avx2(const PixelRows&, const TileRect&, TileSums&) { std::abort(); }
uint32_t predicted_row_avx2(int, const uint8_t*, int32_t, uint32_t, const int16_t[3], ResidualWriter&) { std::abort(); }
void decode_rows8_avx2(int, uint8_t*, int32_t, uint32_t, const int16_t* const[3], int32_t, int32_t,
                       const int16_t (&)[3][3]) {
    std::abort();
}

}  // namespace tilepress::detail
