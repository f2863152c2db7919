// Generated test pictures: smooth photographs-like gradients with noise, screenshot-like flat areas
// with sharp text-like edges, uniform noise, flat colours; and the views the kernels take of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "image/image.hpp"
#include "predict/tile_work.hpp"

using namespace tilepress::detail;

namespace test_images {

// Small deterministic generator (splitmix64), so every run sees the same pictures.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

// An image with its pixel buffer (and the 48 spare bytes) allocated; spare bytes set to 0xA5.
inline Image blank_image(int32_t width, int32_t height) {
    Image image;
    image.width = width;
    image.height = height;
    const size_t bytes = 3 * (static_cast<size_t>(width) * static_cast<size_t>(height) + IMAGE_SPARE_PIXELS);
    if (!image.pixels.allocate(bytes)) std::abort();
    std::memset(image.pixels.data, 0xA5, bytes);
    return image;
}

inline uint8_t clamp_byte(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Smooth diagonal gradients per channel plus noise of +-noise.
inline Image smooth_image(int32_t width, int32_t height, int32_t noise, uint64_t seed = 1) {
    Image image = blank_image(width, height);
    Random random(seed);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = image.pixels.data + 3 * (static_cast<size_t>(y) * width + x);
            const int32_t base = (x * 3 + y * 2) % 400;
            const int32_t wave = base < 200 ? base : 400 - base;
            for (int c = 0; c < 3; ++c) {
                const int32_t jitter = noise > 0 ? static_cast<int32_t>(random.below(2 * noise + 1)) - noise : 0;
                p[c] = clamp_byte(wave + 20 * c + (c == 1 ? y % 37 : 0) + jitter);
            }
        }
    return image;
}

// Flat panels with black text-like strokes and a few coloured boxes, as in screenshots.
inline Image screenshot_image(int32_t width, int32_t height, uint64_t seed = 2) {
    Image image = blank_image(width, height);
    Random random(seed);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = image.pixels.data + 3 * (static_cast<size_t>(y) * width + x);
            const bool panel = (x / 97 + y / 61) % 2 == 0;
            p[0] = panel ? 240 : 30;
            p[1] = panel ? 240 : 60;
            p[2] = panel ? 235 : 120;
            const bool stroke = (y % 14) < 9 && (y % 14) > 1 && ((x * 7 + y / 14 * 13) % 11) < 2;
            if (stroke) p[0] = p[1] = p[2] = panel ? 0 : 255;
        }
    for (int box = 0; box < 6 && width > 4 && height > 4; ++box) {
        const int32_t bx = static_cast<int32_t>(random.below(static_cast<uint32_t>(width)));
        const int32_t by = static_cast<int32_t>(random.below(static_cast<uint32_t>(height)));
        const uint8_t colour[3] = {static_cast<uint8_t>(random.below(256)), static_cast<uint8_t>(random.below(256)),
                                   static_cast<uint8_t>(random.below(256))};
        for (int32_t y = by; y < by + 20 && y < height; ++y)
            for (int32_t x = bx; x < bx + 30 && x < width; ++x)
                std::memcpy(image.pixels.data + 3 * (static_cast<size_t>(y) * width + x), colour, 3);
    }
    return image;
}

// Every byte uniformly random.
inline Image noise_image(int32_t width, int32_t height, uint64_t seed = 3) {
    Image image = blank_image(width, height);
    Random random(seed);
    const size_t bytes = 3 * static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t i = 0; i < bytes; ++i) image.pixels.data[i] = static_cast<uint8_t>(random.next());
    return image;
}

// One colour everywhere.
inline Image flat_image(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b) {
    Image image = blank_image(width, height);
    for (size_t i = 0; i < static_cast<size_t>(width) * static_cast<size_t>(height); ++i) {
        image.pixels.data[3 * i] = r;
        image.pixels.data[3 * i + 1] = g;
        image.pixels.data[3 * i + 2] = b;
    }
    return image;
}

inline std::vector<uint8_t> pixel_bytes(const Image& image) {
    const size_t bytes = 3 * static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    return std::vector<uint8_t>(image.pixels.data, image.pixels.data + bytes);
}

// The kernels' view of an image's rows.
inline PixelRows rows_of(const Image& image) {
    return PixelRows{image.pixels.data, 3 * static_cast<ptrdiff_t>(image.width), 0};
}
inline PixelRowsOut rows_out(Image& image) {
    return PixelRowsOut{image.pixels.data, 3 * static_cast<ptrdiff_t>(image.width)};
}

// The whole image as one tile.
inline TileRect whole(const Image& image) {
    return TileRect{0, 0, static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height)};
}

// A tile scratch for tiles of up to `room` pixels (at least n), its cursors reset for a tile of n pixels.
inline TileWork work_for(uint32_t n, uint64_t room = 0) {
    TileWork work;
    if (!allocate_tile_work(work, room > n ? room : n)) std::abort();
    reset_tile(work, n);
    return work;
}

}  // namespace test_images
