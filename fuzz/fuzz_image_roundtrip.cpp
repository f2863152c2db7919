// Image mode round trip: arbitrary bytes become a small picture, which is compressed and
// decompressed and must come back pixel for pixel. The spare bytes after the pixels are filled
// two ways; the archive must not depend on them. Every effort level is restored the same way.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/effort_search.hpp"
#include "image/image_compress.hpp"
#include "image/image_decompress.hpp"

using namespace tilepress::detail;

namespace {

// Input layout: width and height as 16-bit little-endian values (modulo the limits + 1 below),
// a fill byte, then the bytes the pixels are made from (zeros when there are none).
//   fill 0: the pixel bytes are the input bytes, repeated;
//   fill 1: each byte is added to the byte three places before it (smooth pictures with edges);
//   fill 2: a gradient, with the input bytes as noise of 0 to 2^k - 1 (k = 1 + byte 4 / 4 % 8);
//   fill 3: one colour, with the input bytes scattered over it.
constexpr uint32_t MAX_WIDTH = 400;
constexpr uint32_t MAX_HEIGHT = 300;
constexpr size_t HEADER = 5;

void fill_pixels(Image& image, const uint8_t* data, size_t size, uint8_t fill) {
    const size_t bytes = 3 * static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    uint8_t* p = image.pixels.data;
    auto source = [&](size_t i) -> uint8_t { return size == 0 ? 0 : data[i % size]; };
    switch (fill & 3) {
        case 0:
            for (size_t i = 0; i < bytes; ++i) p[i] = source(i);
            break;
        case 1:
            for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(source(i) + (i >= 3 ? p[i - 3] : 0));
            break;
        case 2: {
            const uint8_t mask = static_cast<uint8_t>((1u << (1 + (fill >> 2) % 8)) - 1);
            for (size_t i = 0; i < bytes; ++i) {
                const size_t pixel = i / 3;
                const size_t x = pixel % static_cast<size_t>(image.width);
                const size_t y = pixel / static_cast<size_t>(image.width);
                p[i] = static_cast<uint8_t>(x * (i % 3 + 1) + y * 2 + (source(i) & mask));
            }
            break;
        }
        default:
            if (bytes == 0) break;
            std::memset(p, fill, bytes);
            for (size_t i = 0; i + 1 < size; i += 2) p[(size_t{data[i]} * 977 + size_t{data[i + 1]} * 31 + i * 7) % bytes] = data[i + 1];
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < HEADER) return 0;
    Image image;
    image.width = static_cast<int32_t>((data[0] | (uint32_t{data[1]} << 8)) % (MAX_WIDTH + 1));
    image.height = static_cast<int32_t>((data[2] | (uint32_t{data[3]} << 8)) % (MAX_HEIGHT + 1));
    const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    if (!image.pixels.allocate(3 * (pixels + IMAGE_SPARE_PIXELS))) return 0;
    fill_pixels(image, data + HEADER, size - HEADER, data[4]);
    const size_t bytes = 3 * pixels;

    std::memset(image.pixels.data + bytes, 0x00, 3 * IMAGE_SPARE_PIXELS);
    std::vector<uint8_t> archive;
    if (!image_compress_memory(image, archive, "fuzz.ppm").ok) std::abort();
    std::memset(image.pixels.data + bytes, 0xFF, 3 * IMAGE_SPARE_PIXELS);
    std::vector<uint8_t> again;
    if (!image_compress_memory(image, again, "fuzz.ppm").ok || again != archive) std::abort();

    Image back;
    if (!image_decompress_memory(archive.data(), archive.size(), back, "fuzz.arc").ok) std::abort();
    if (back.width != image.width || back.height != image.height) std::abort();
    if (std::memcmp(back.pixels.data, image.pixels.data, bytes) != 0) std::abort();

    // Every higher effort level: an archive the same decoder restores exactly.
    for (int effort = EFFORT_REFERENCE + 1; effort <= EFFORT_TOP; ++effort) {
        tilepress::Options options;
        options.effort = effort;
        std::vector<uint8_t> searched;
        if (!image_compress_memory(image, searched, "fuzz.ppm", options).ok) std::abort();
        Image restored;
        if (!image_decompress_memory(searched.data(), searched.size(), restored, "fuzz.arc").ok) std::abort();
        if (restored.width != image.width || restored.height != image.height) std::abort();
        if (std::memcmp(restored.pixels.data, image.pixels.data, bytes) != 0) std::abort();
    }
    return 0;
}
