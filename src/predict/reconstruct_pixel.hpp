// One pixel of a tile rebuilt from its residuals, its neighbours read from the picture: the step
// the wavefront decoders take at the start and the end of a group of rows, where not every lane
// has a pixel. Included only by the SIMD translation units; `static` keeps a private copy in each,
// so the linker never hands one ISA level's copy to another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "predict/predictors.hpp"

namespace tilepress::detail {

constexpr int RED = 0;
constexpr int GREEN = 1;
constexpr int BLUE = 2;

template <bool PR, bool PG, bool PB>
static inline void decode_one(uint8_t* q, ptrdiff_t stride, int32_t res_r, int32_t res_g, int32_t res_b,
                              const int32_t (&w)[3][3]) {
    const uint8_t* up = q - stride;
    const int32_t left_g = q[-2], up_g = up[1];
    const int32_t g = PG ? (prediction_from_sum(w[GREEN][0] * up[-2] + w[GREEN][1] * up_g + w[GREEN][2] * left_g) + res_g) & 0xFF
                         : (left_g + res_g) & 0xFF;
    const int32_t pair = left_g + up_g;
    const int32_t r = PR ? (prediction_from_sum(w[RED][0] * (q[-3] + up[0]) + w[RED][1] * g + w[RED][2] * pair) + res_r) & 0xFF
                         : (q[-3] + res_r) & 0xFF;
    const int32_t b = PB ? (prediction_from_sum(w[BLUE][0] * (q[-1] + up[2]) + w[BLUE][1] * g + w[BLUE][2] * pair) + res_b) & 0xFF
                         : (q[-1] + res_b) & 0xFF;
    q[0] = static_cast<uint8_t>(r);
    q[1] = static_cast<uint8_t>(g);
    q[2] = static_cast<uint8_t>(b);
}

}  // namespace tilepress::detail
