// The picture record shared by the pixmap reader and writer and the image codec.
#pragma once

#include <cstdint>

#include "common/buffer.hpp"

namespace tilepress::detail {

// Spare bytes after the last pixel: the vector paths may load up to 48 bytes past it.
constexpr uint32_t IMAGE_SPARE_PIXELS = 16;

struct Image {
    int32_t width = 0;   // pixels per row, not negative
    int32_t height = 0;  // rows, not negative
    // R, G, B of each pixel, rows top to bottom without gaps (row stride 3 x width), followed by
    // 3 x IMAGE_SPARE_PIXELS spare bytes whose content is undefined and never reaches a file.
    Buffer<uint8_t> pixels;
};

}  // namespace tilepress::detail
