// The WebAssembly side of web/tilepress.mjs: pixel layout conversions done in place in the
// module's memory (RGBA <-> RGB, so a 12 MP picture never goes through a JavaScript loop), and
// a small result record that the JavaScript side reads by offset and then releases.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tilepress/tilepress.h"

namespace {

// What a coding call hands back. Every field is 4 bytes wide, so JavaScript reads field i at
// byte offset 4 x i: data, size, width, height, code, message, then the call's own numbers.
struct WebResult {
    uint8_t* data = nullptr;  // malloc'd output bytes (archive or RGBA pixels), or null
    uint32_t size = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t code = 0;          // 0 on success, else the library's ErrorCode
    char* message = nullptr;   // malloc'd NUL-terminated message (newline removed), or null
    uint32_t numbers[12] = {};
};

WebResult* new_result() { return new (std::nothrow) WebResult{}; }

// Copies `bytes` into a malloc'd block owned by the result; false when memory runs out.
bool take_bytes(WebResult& result, const uint8_t* bytes, size_t size) {
    if (size > UINT32_MAX) return false;
    result.data = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!result.data) return false;
    if (size) std::memcpy(result.data, bytes, size);
    result.size = static_cast<uint32_t>(size);
    return true;
}

WebResult* fail(WebResult* result, const tilepress::Status& status) {
    std::string line = status.message;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    result->code = static_cast<int32_t>(status.code);
    result->message = static_cast<char*>(std::malloc(line.size() + 1));
    if (result->message) std::memcpy(result->message, line.c_str(), line.size() + 1);
    return result;
}

WebResult* fail_memory(WebResult* result) {
    return fail(result, tilepress::Status{false, tilepress::ErrorCode::out_of_memory, "Unable to allocate memory\n"});
}

}  // namespace

extern "C" {

// A block of `size` bytes for the JavaScript side to fill; null when memory runs out.
EMSCRIPTEN_KEEPALIVE uint8_t* tpw_alloc(uint32_t size) { return static_cast<uint8_t*>(std::malloc(size ? size : 1)); }

EMSCRIPTEN_KEEPALIVE void tpw_free(void* block) { std::free(block); }

EMSCRIPTEN_KEEPALIVE void tpw_result_free(WebResult* result) {
    if (!result) return;
    std::free(result->data);
    std::free(result->message);
    delete result;
}

// Packs `pixels` RGBA pixels at `rgba` into RGB triples at the start of the same block, front to
// back (each write lands at or before the bytes it came from). Returns the index of the first
// pixel whose alpha is not 255, or -1 when every pixel is opaque; on such a pixel it stops, and
// the block is then only partly packed.
EMSCRIPTEN_KEEPALIVE int32_t tpw_rgba_to_rgb(uint8_t* rgba, uint32_t pixels) {
    uint8_t* out = rgba;
    for (uint32_t i = 0; i < pixels; ++i) {
        const uint8_t* p = rgba + 4 * static_cast<size_t>(i);
        if (p[3] != 255) return static_cast<int32_t>(i);
        out[0] = p[0];
        out[1] = p[1];
        out[2] = p[2];
        out += 3;
    }
    return -1;
}

// Spreads `pixels` RGB triples at the start of `block` (which holds 4 x pixels bytes) into opaque
// RGBA pixels, back to front so that no triple is overwritten before it is read.
EMSCRIPTEN_KEEPALIVE void tpw_rgb_to_rgba(uint8_t* block, uint32_t pixels) {
    for (uint32_t i = pixels; i-- > 0;) {
        const uint8_t r = block[3 * static_cast<size_t>(i)];
        const uint8_t g = block[3 * static_cast<size_t>(i) + 1];
        const uint8_t b = block[3 * static_cast<size_t>(i) + 2];
        uint8_t* q = block + 4 * static_cast<size_t>(i);
        q[0] = r;
        q[1] = g;
        q[2] = b;
        q[3] = 255;
    }
}

// Compresses the RGB picture at `rgb` into an image archive coded at `effort`.
EMSCRIPTEN_KEEPALIVE WebResult* tpw_compress_image(const uint8_t* rgb, int32_t width, int32_t height, int32_t effort,
                                                   const char* name) {
    WebResult* result = new_result();
    if (!result) return nullptr;
    tilepress::Options options;
    options.effort = effort;
    std::vector<uint8_t> archive;
    const tilepress::Status status = tilepress::compress_image(rgb, width, height, archive, name, options);
    if (!status.ok) return fail(result, status);
    if (!take_bytes(*result, archive.data(), archive.size())) return fail_memory(result);
    result->width = width;
    result->height = height;
    return result;
}

// Restores the picture of the image archive at `archive` as RGBA pixels.
EMSCRIPTEN_KEEPALIVE WebResult* tpw_decompress_image(const uint8_t* archive, uint32_t size, const char* name) {
    WebResult* result = new_result();
    if (!result) return nullptr;
    tilepress::ImageInfo info;
    tilepress::Status status = tilepress::image_info(archive, size, info, name);
    if (!status.ok) return fail(result, status);
    const size_t pixels = static_cast<size_t>(info.width) * static_cast<size_t>(info.height);
    if (pixels > UINT32_MAX / 4) return fail_memory(result);
    result->data = static_cast<uint8_t*>(std::malloc(pixels ? 4 * pixels : 1));
    if (!result->data) return fail_memory(result);
    const size_t row = 3 * static_cast<size_t>(info.width);
    status = tilepress::decompress_image_strided(archive, size, result->data, row, 4 * pixels, name,
                                                 tilepress::Options{});
    if (!status.ok) return fail(result, status);
    tpw_rgb_to_rgba(result->data, static_cast<uint32_t>(pixels));
    result->size = static_cast<uint32_t>(4 * pixels);
    result->width = info.width;
    result->height = info.height;
    return result;
}

// What the image archive at `archive` says: numbers[] = tile width, tile height, tiles, coded,
// run and stored planes, delta channels, side-stream bytes, payload bytes.
EMSCRIPTEN_KEEPALIVE WebResult* tpw_image_info(const uint8_t* archive, uint32_t size, const char* name) {
    WebResult* result = new_result();
    if (!result) return nullptr;
    tilepress::ImageInfo info;
    const tilepress::Status status = tilepress::image_info(archive, size, info, name);
    if (!status.ok) return fail(result, status);
    result->width = info.width;
    result->height = info.height;
    const uint32_t numbers[] = {info.tile_width,    info.tile_height,
                                info.tiles,         info.coded_planes,
                                info.run_planes,    info.stored_planes,
                                info.delta_channels, static_cast<uint32_t>(info.side_stream_bytes),
                                static_cast<uint32_t>(info.payload_bytes)};
    std::memcpy(result->numbers, numbers, sizeof numbers);
    return result;
}

}  // extern "C"
