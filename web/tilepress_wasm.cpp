// The WebAssembly module's own additions to the C interface (tilepress_c.h, exported as it is):
// pixel layout conversions done in place in the module's memory (RGBA <-> RGB, so that a 12 MP
// picture never goes through a JavaScript loop), and a picture framed with the source format
// and original size of the file it came from, which tilepress_wrap_image takes to be a plain
// pixmap. The layout checks pin the C records' field offsets that web/tilepress.mjs reads.
#include <emscripten/emscripten.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tilepress/frame.h"
#include "tilepress/tilepress.h"
#include "tilepress/tilepress_c.h"

static_assert(sizeof(void*) == 4 && sizeof(size_t) == 4, "web/tilepress.mjs reads 32-bit addresses and sizes");
static_assert(offsetof(tilepress_options, size) == 0 && offsetof(tilepress_options, threads) == 4 &&
                  offsetof(tilepress_options, effort) == 8 && offsetof(tilepress_options, name) == 12 &&
                  sizeof(tilepress_options) == 32,
              "tilepress_options as web/tilepress.mjs writes it");
static_assert(offsetof(tilepress_info, width) == 0 && offsetof(tilepress_info, delta_channels) == 32 &&
                  offsetof(tilepress_info, side_stream_bytes) == 40 && offsetof(tilepress_info, payload_bytes) == 48 &&
                  sizeof(tilepress_info) == 56,
              "tilepress_info as web/tilepress.mjs reads it");
static_assert(offsetof(tilepress_frame_info, kind) == 4 && offsetof(tilepress_frame_info, source) == 8 &&
                  offsetof(tilepress_frame_info, original_size) == 16 &&
                  offsetof(tilepress_frame_info, archive_offset) == 32 &&
                  offsetof(tilepress_frame_info, archive_size) == 36 && sizeof(tilepress_frame_info) == 40,
              "tilepress_frame_info as web/tilepress.mjs reads it");

namespace {

// A failure in the C interface's form: its code, and the message in a block that
// tilepress_free releases.
int fail(const tilepress::Status& status, char** message) {
    if (message) {
        *message = static_cast<char*>(std::malloc(status.message.size() + 1));
        if (*message) std::memcpy(*message, status.message.c_str(), status.message.size() + 1);
    }
    return static_cast<int>(status.code);
}

tilepress::Status error_status(tilepress::ErrorCode code, const char* name) {
    std::string message = tilepress::error_message_format(code);
    const std::string::size_type at = message.find("%s");
    if (at != std::string::npos) message.replace(at, 2, name ? name : "memory");
    return tilepress::Status{false, code, message};
}

// The page's own refusal of a picture with transparent pixels, numbered above the library's
// codes (which never reach 100).
constexpr int TRANSPARENT_PIXELS = 100;

tilepress::Status transparency_status(const char* name) {
    return tilepress::Status{false, static_cast<tilepress::ErrorCode>(TRANSPARENT_PIXELS),
                             "'" + std::string(name ? name : "memory") + "' has transparent pixels (8-bit RGB only)\n"};
}

}  // namespace

extern "C" {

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

// Spreads `pixels` pixels of `channels` samples (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA) of
// `depth` bits at `samples` into RGBA pixels at `rgba` (a separate block of 4 x pixels bytes), as
// a canvas shows them: grey in all three colours, alpha 255 where there is none, and 16-bit samples
// (little-endian, as the module stores them) by their high byte.
EMSCRIPTEN_KEEPALIVE void tpw_samples_to_rgba(const uint8_t* samples, uint8_t* rgba, uint32_t pixels,
                                              uint32_t channels, uint32_t depth) {
    const size_t step = depth == 16 ? 2 : 1;
    const size_t high = depth == 16 ? 1 : 0;
    for (uint32_t i = 0; i < pixels; ++i) {
        const uint8_t* p = samples + static_cast<size_t>(i) * channels * step + high;
        uint8_t* q = rgba + 4 * static_cast<size_t>(i);
        if (channels <= 2) {
            q[0] = q[1] = q[2] = p[0];
            q[3] = channels == 2 ? p[step] : 255;
        } else {
            q[0] = p[0];
            q[1] = p[step];
            q[2] = p[2 * step];
            q[3] = channels == 4 ? p[3 * step] : 255;
        }
    }
}

// 1 when an RGBA picture of `pixels` pixels at `rgba` has an alpha byte other than 255; then the
// failure "'<name>' has transparent pixels (8-bit RGB only)\n" is handed over in *message.
// Otherwise packs it to RGB in place (tpw_rgba_to_rgb) and returns 0.
EMSCRIPTEN_KEEPALIVE int tpw_pack_opaque(uint8_t* rgba, uint32_t pixels, const char* name, char** message) {
    if (message) *message = nullptr;
    if (tpw_rgba_to_rgb(rgba, pixels) < 0) return 0;
    return fail(transparency_status(name), message);
}

// Bytes of the module's memory now allocated by malloc and not freed: lets the JavaScript side
// and its tests see that every call gives back what it took.
EMSCRIPTEN_KEEPALIVE uint32_t tpw_allocated_bytes() { return static_cast<uint32_t>(mallinfo().uordblks); }

// tilepress_wrap_image for a picture that came from a file of `source` (TILEPRESS_SOURCE_PIXMAP
// or TILEPRESS_SOURCE_PNG) and `original_size` bytes (a double: JavaScript's number, exact up
// to 2^53). Rows without padding; the outputs as in the C interface.
EMSCRIPTEN_KEEPALIVE int tpw_wrap_image_from(const uint8_t* rgb, int32_t width, int32_t height, int source,
                                             double original_size, const tilepress_options* options,
                                             uint8_t** framed, size_t* framed_size, char** message) {
    *framed = nullptr;
    *framed_size = 0;
    if (message) *message = nullptr;
    const char* name = options && options->name ? options->name : "memory";
    if ((source != TILEPRESS_SOURCE_PIXMAP && source != TILEPRESS_SOURCE_PNG) || !(original_size >= 0))
        return fail(error_status(tilepress::ErrorCode::invalid_argument, "source"), message);
    tilepress::Options cpp;
    if (options) {
        cpp.threads = options->threads;
        cpp.effort = options->effort;
    }
    std::vector<uint8_t> out;
    const tilepress::Status status = tilepress::compress_framed_picture(
        rgb, width, height, static_cast<tilepress::SourceFormat>(source), static_cast<uint64_t>(original_size), {},
        out, name, cpp);
    if (!status.ok) return fail(status, message);
    *framed = static_cast<uint8_t*>(std::malloc(out.size() ? out.size() : 1));
    if (!*framed) return fail(error_status(tilepress::ErrorCode::out_of_memory, name), message);
    if (!out.empty()) std::memcpy(*framed, out.data(), out.size());
    *framed_size = out.size();
    return TILEPRESS_OK;
}

// The same for a picture of `channels` 8-bit samples per pixel (1 grey, 2 grey and alpha, 3 RGB,
// 4 RGBA: an RGBA picture whose transparent pixels keep their colour), by compress_framed_samples.
EMSCRIPTEN_KEEPALIVE int tpw_wrap_samples_from(const uint8_t* samples, int32_t width, int32_t height,
                                               uint32_t channels, int source, double original_size,
                                               const tilepress_options* options, uint8_t** framed,
                                               size_t* framed_size, char** message) {
    *framed = nullptr;
    *framed_size = 0;
    if (message) *message = nullptr;
    const char* name = options && options->name ? options->name : "memory";
    if ((source != TILEPRESS_SOURCE_PIXMAP && source != TILEPRESS_SOURCE_PNG) || !(original_size >= 0))
        return fail(error_status(tilepress::ErrorCode::invalid_argument, "source"), message);
    tilepress::Options cpp;
    if (options) {
        cpp.threads = options->threads;
        cpp.effort = options->effort;
    }
    tilepress::SampleView view;
    view.samples = samples;
    view.width = width;
    view.height = height;
    view.channels = channels;
    view.depth = 8;
    std::vector<uint8_t> out;
    const tilepress::Status status = tilepress::compress_framed_samples(
        view, static_cast<tilepress::SourceFormat>(source), static_cast<uint64_t>(original_size), {}, out, name, cpp);
    if (!status.ok) return fail(status, message);
    *framed = static_cast<uint8_t*>(std::malloc(out.size() ? out.size() : 1));
    if (!*framed) return fail(error_status(tilepress::ErrorCode::out_of_memory, name), message);
    if (!out.empty()) std::memcpy(*framed, out.data(), out.size());
    *framed_size = out.size();
    return TILEPRESS_OK;
}

// tilepress's never-bigger choice for a picture from a file: the `size` bytes of that file
// (`source` TILEPRESS_SOURCE_PIXMAP or TILEPRESS_SOURCE_PNG) framed as they are, as a byte frame
// that says where they came from. The outputs as in the C interface.
EMSCRIPTEN_KEEPALIVE int tpw_wrap_original(const uint8_t* data, size_t size, int source,
                                           const tilepress_options* options, uint8_t** framed, size_t* framed_size,
                                           char** message) {
    *framed = nullptr;
    *framed_size = 0;
    if (message) *message = nullptr;
    const char* name = options && options->name ? options->name : "memory";
    if (source != TILEPRESS_SOURCE_PIXMAP && source != TILEPRESS_SOURCE_PNG)
        return fail(error_status(tilepress::ErrorCode::invalid_argument, "source"), message);
    tilepress::Options cpp;
    if (options) {
        cpp.threads = options->threads;
        cpp.effort = options->effort;
    }
    std::vector<uint8_t> out;
    const tilepress::Status status = tilepress::compress_framed_original(
        data, size, static_cast<tilepress::SourceFormat>(source), out, cpp);
    if (!status.ok) return fail(status, message);
    *framed = static_cast<uint8_t*>(std::malloc(out.size() ? out.size() : 1));
    if (!*framed) return fail(error_status(tilepress::ErrorCode::out_of_memory, name), message);
    if (!out.empty()) std::memcpy(*framed, out.data(), out.size());
    *framed_size = out.size();
    return TILEPRESS_OK;
}

}  // extern "C"
