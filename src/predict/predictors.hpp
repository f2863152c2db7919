// Channel predictors: delta coding and the three-weight linear predictors, encoder and decoder.
//
// Encoders read state.pixels and append residuals to channel c's byte plane (append_residual);
// decoders read residuals from channel c's 16-bit plane at plane_pos[c] and write state.out_pixels.
// A tile region is (x0, y0, w, h) in image pixels, already clipped to the image.
#pragma once

#include <cstdint>

#include "image/codec_state.hpp"
#include "predict/simd_dispatch.hpp"

namespace tilepress::detail {

// Prediction from a weighted neighbour sum s (10 fraction bits): 0 for s <= 0, else floor(s / 1024).
// Not clamped to 255: residual v - p absorbs any overshoot.
inline int32_t prediction_from_sum(int32_t s) { return s > 0 ? s >> 10 : 0; }

// Delta coding of channel c: each component against its left neighbour; in column 0 against the
// component above, or raw when the region starts on row 0.
void delta_encode_region(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int c);
// delta_encode_region for a region of one colour throughout (w >= 1): only the first residual of
// each row can be other than 0.
void delta_encode_uniform_region(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int c);

// As delta_encode_region with the row loop chosen by the caller (a level the build and CPU run):
// the plain one, or sixteen components per step with SSE4.1 for any other level.
void delta_encode_region_using(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int c,
                               SimdLevel level);
void delta_decode_region(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int c);

// Predictive coding. Image row 0 is delta-coded, column 0 is coded against the pixel above, every
// other pixel against
//   green: w0 G(x-1,y-1) + w1 G(x,y-1) + w2 G(x-1,y)
//   red:   w0 (R(x-1,y) + R(x,y-1)) + w1 G(x,y) + w2 (G(x-1,y) + G(x,y-1))   (blue likewise with B)
void encode_green(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]);
void encode_red(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]);
void encode_blue(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]);

// Predictive coding of channel c (0 red, 1 green, 2 blue) with the row loops chosen by the caller
// (a level the build and CPU run): the plain ones, eight pixels per step with SSE4.1, or sixteen
// with AVX2 (and then eight with SSE4.1).
void encode_channel_using(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int c,
                          const int16_t weights[3], SimdLevel level);

// Decoders; red and blue need the tile's green already rebuilt.
void decode_green(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]);
void decode_red(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]);
void decode_blue(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const int16_t weights[3]);

// The whole tile, all three channels pixel by pixel: each channel predictive when its weights are
// not all zero, else delta-coded, exactly as the per-channel decoders in the order green, red,
// blue would rebuild it.
void decode_tile(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h);

// As decode_tile with the row loops chosen by the caller: the plain ones, or (for any other level
// the build and CPU run) four rows at a time with SSE4.1 where a tile has four rows off image row
// 0 and at least four pixels per row besides column 0, and at the AVX2 level eight rows at a time
// where it has eight such rows and eight such pixels.
void decode_tile_using(CodecState& state, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, SimdLevel level);

}  // namespace tilepress::detail
