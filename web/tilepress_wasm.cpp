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

#include "tilepress/frame.h"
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
    uint32_t numbers[15] = {};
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

// The failure of `code` with its message from the library's table, `name` in place of its %s.
tilepress::Status error_status(tilepress::ErrorCode code, const std::string& name) {
    std::string message = tilepress::error_message_format(code);
    const std::string::size_type at = message.find("%s");
    if (at != std::string::npos) message.replace(at, 2, name);
    return tilepress::Status{false, code, message};
}

WebResult* fail_memory(WebResult* result) { return fail(result, error_status(tilepress::ErrorCode::out_of_memory, "")); }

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

// Compresses `width` x `height` pixels at `pixels` (`channels` 4: RGBA, packed to RGB in place,
// refused when an alpha byte is not 255; 3: RGB) at `effort`. With `framed` the result is a tpz
// frame whose source is `source` (a SourceFormat) and original size `original_size` (below 0:
// the size of the picture as a plain P6 pixmap); else the bare image archive.
EMSCRIPTEN_KEEPALIVE WebResult* tpw_compress_image(uint8_t* pixels, int32_t width, int32_t height, int32_t channels,
                                                   int32_t effort, int32_t framed, int32_t source,
                                                   double original_size, const char* name) {
    WebResult* result = new_result();
    if (!result) return nullptr;
    if (channels == 4 && width > 0 && height > 0 &&
        tpw_rgba_to_rgb(pixels, static_cast<uint32_t>(width) * static_cast<uint32_t>(height)) >= 0)
        return fail(result, error_status(tilepress::ErrorCode::png_transparency, name));
    tilepress::Options options;
    options.effort = effort;
    std::vector<uint8_t> archive;
    tilepress::Status status;
    if (framed) {
        uint64_t size = 0;
        if (original_size >= 0) {
            size = static_cast<uint64_t>(original_size);
        } else if (width >= 0 && height >= 0) {
            const std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
            size = head.size() + 3 * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
        }
        status = tilepress::compress_framed_picture(pixels, width, height, static_cast<tilepress::SourceFormat>(source),
                                                    size, {}, archive, name, options);
    } else {
        status = tilepress::compress_image(pixels, width, height, archive, name, options);
    }
    if (!status.ok) return fail(result, status);
    if (!take_bytes(*result, archive.data(), archive.size())) return fail_memory(result);
    result->width = width;
    result->height = height;
    return result;
}

// Restores the picture of the tpz image frame or bare image archive at `bytes` as RGBA pixels;
// a frame's checksum is verified. numbers[] = framed (0 or 1), then for a frame its source
// format and original size (low and high 32 bits).
EMSCRIPTEN_KEEPALIVE WebResult* tpw_decompress_image(const uint8_t* bytes, uint32_t size, const char* name) {
    WebResult* result = new_result();
    if (!result) return nullptr;
    tilepress::Status status;
    size_t pixels = 0;
    if (tilepress::has_frame_magic(bytes, size)) {
        tilepress::Picture picture;
        std::vector<tilepress::FrameRecord> records;
        tilepress::FrameInfo frame;
        status = tilepress::decompress_framed_picture(bytes, size, picture, records, frame, name, tilepress::Options{});
        if (!status.ok) return fail(result, status);
        pixels = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height);
        if (pixels > UINT32_MAX / 4) return fail_memory(result);
        result->data = static_cast<uint8_t*>(std::malloc(pixels ? 4 * pixels : 1));
        if (!result->data) return fail_memory(result);
        if (pixels) std::memcpy(result->data, picture.rgb.data(), 3 * pixels);
        result->width = picture.width;
        result->height = picture.height;
        result->numbers[0] = 1;
        result->numbers[1] = static_cast<uint32_t>(frame.source);
        result->numbers[2] = static_cast<uint32_t>(frame.original_size);
        result->numbers[3] = static_cast<uint32_t>(frame.original_size >> 32);
    } else {
        tilepress::ImageInfo info;
        status = tilepress::image_info(bytes, size, info, name);
        if (!status.ok) return fail(result, status);
        pixels = static_cast<size_t>(info.width) * static_cast<size_t>(info.height);
        if (pixels > UINT32_MAX / 4) return fail_memory(result);
        result->data = static_cast<uint8_t*>(std::malloc(pixels ? 4 * pixels : 1));
        if (!result->data) return fail_memory(result);
        status = tilepress::decompress_image_strided(bytes, size, result->data, 3 * static_cast<size_t>(info.width),
                                                     4 * pixels, name, tilepress::Options{});
        if (!status.ok) return fail(result, status);
        result->width = info.width;
        result->height = info.height;
    }
    tpw_rgb_to_rgba(result->data, static_cast<uint32_t>(pixels));
    result->size = static_cast<uint32_t>(4 * pixels);
    return result;
}

// What the tpz frame or bare image archive at `bytes` says, without decoding a plane.
// numbers[] = tile width, tile height, tiles, coded, run and stored planes, delta channels,
// side-stream bytes, payload bytes, archive bytes, framed (0 or 1), then for a frame its kind,
// source format and original size (low and high 32 bits). A byte frame has only the frame's
// numbers (the image ones are 0).
EMSCRIPTEN_KEEPALIVE WebResult* tpw_image_info(const uint8_t* bytes, uint32_t size, const char* name) {
    WebResult* result = new_result();
    if (!result) return nullptr;
    const uint8_t* archive = bytes;
    size_t archive_size = size;
    tilepress::FrameInfo frame;
    const bool framed = tilepress::has_frame_magic(bytes, size);
    if (framed) {
        const tilepress::Status status = tilepress::read_frame(bytes, size, frame, name);
        if (!status.ok) return fail(result, status);
        archive = bytes + frame.archive_offset;
        archive_size = frame.archive_size;
        result->numbers[10] = 1;
        result->numbers[11] = static_cast<uint32_t>(frame.kind);
        result->numbers[12] = static_cast<uint32_t>(frame.source);
        result->numbers[13] = static_cast<uint32_t>(frame.original_size);
        result->numbers[14] = static_cast<uint32_t>(frame.original_size >> 32);
    }
    result->numbers[9] = static_cast<uint32_t>(archive_size);
    if (framed && frame.kind != tilepress::FrameKind::image) return result;
    tilepress::ImageInfo info;
    const tilepress::Status status = tilepress::image_info(archive, archive_size, info, name);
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
