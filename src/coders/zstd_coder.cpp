/*
 * Codes blocks as zstd frames and restores them, using library states kept in the caller's
 * ZstdContext. zstd_compress secures the room and hands over to zstd_compress_into, which resets
 * the state, sets the parameters, references the prefix and codes in one call. zstd_decompress
 * wraps zstd_decompress_front and adds the demand that the block use up its input. Since each
 * coding call resets and rewrites a state, a context serves one call at a time. Without libzstd,
 * stubs with the same signatures report failure.
 */
#include "coders/zstd_coder.hpp"

#include <utility>

#if TILEPRESS_HAVE_ZSTD
// The frame format parameter (ZSTD_c_format, ZSTD_d_format: frames without the magic number)
// and ZSTD_d_stableOutBuffer are in the section of zstd.h that needs this definition; they are
// set through the stable ZSTD_CCtx_setParameter and ZSTD_DCtx_setParameter calls.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace tilepress::detail {

#if TILEPRESS_HAVE_ZSTD

namespace {

// The state is created at the first compression, so a worker that only restores never reserves it.
// A failed creation leaves the pointer null, and the next call tries again.
ZSTD_CCtx* compressor(ZstdContext& context) {
    if (context.compress == nullptr) context.compress = ZSTD_createCCtx();
    return static_cast<ZSTD_CCtx*>(context.compress);
}

ZSTD_DCtx* decompressor(ZstdContext& context) {
    if (context.decompress == nullptr) context.decompress = ZSTD_createDCtx();
    return static_cast<ZSTD_DCtx*>(context.decompress);
}

// Every parameter a block depends on, set afresh for each block so that nothing carries over
// from the context's previous work.
bool configure(ZSTD_CCtx* cctx, const ZstdSettings& settings) {
    // The reset also drops a prefix referenced earlier, so zstd_compress_into must reference its
    // own after this call.
    if (ZSTD_isError(ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters))) return false;
    // For long-distance matching, 0 would leave the choice to zstd, which may turn it on for large
    // windows; 2 makes false mean off.
    const std::pair<ZSTD_cParameter, int> parameters[] = {
        {ZSTD_c_compressionLevel, settings.level},
        {ZSTD_c_enableLongDistanceMatching, settings.long_distance ? 1 : 2},  // 2: disabled
        {ZSTD_c_windowLog, settings.window_log},
        {ZSTD_c_hashLog, settings.hash_log},
        {ZSTD_c_chainLog, settings.chain_log},
        {ZSTD_c_nbWorkers, 0},
        {ZSTD_c_format, ZSTD_f_zstd1_magicless},
        {ZSTD_c_checksumFlag, 0},
        {ZSTD_c_contentSizeFlag, 0},
        {ZSTD_c_dictIDFlag, 0},
    };
    // zstd refuses a window log outside its range, such as 5, but clamps a level that is too high.
    // Values set before a refusal are wiped by the next block's reset.
    for (const auto& [parameter, value] : parameters) {
        if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, parameter, value))) return false;
    }
    return true;
}

}  // namespace

ZstdContext::~ZstdContext() {
    ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(compress));
    ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(decompress));
}

bool zstd_available() { return true; }

size_t zstd_bound(size_t size) { return ZSTD_compressBound(size); }

Status zstd_compress(ZstdContext& context, const ZstdSettings& settings, const uint8_t* input, size_t size,
                     Buffer<uint8_t>& out, size_t& written, const uint8_t* prefix, size_t prefix_size) {
    written = 0;
    const size_t bound = ZSTD_compressBound(size);
    // For a size above zstd's limit the bound is an error code, a huge number as a size_t; testing
    // it first avoids trying to allocate that much.
    if (ZSTD_isError(bound)) return status_error(ErrorCode::invalid_argument, "zstd input size");
    if (out.count < bound && !out.allocate(bound)) return allocation_failure();
    return zstd_compress_into(context, settings, input, size, out.data, out.count, written, prefix, prefix_size);
}

Status zstd_compress_into(ZstdContext& context, const ZstdSettings& settings, const uint8_t* input, size_t size,
                          uint8_t* out, size_t capacity, size_t& written, const uint8_t* prefix, size_t prefix_size) {
    written = 0;
    ZSTD_CCtx* cctx = compressor(context);
    if (cctx == nullptr) return allocation_failure();
    if (!configure(cctx, settings)) return status_error(ErrorCode::invalid_argument, "zstd settings");
    // zstd keeps a reference, not a copy, and uses it for the next frame alone, so the prefix
    // bytes must stay unchanged until ZSTD_compress2 returns.
    if (prefix_size > 0 && ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, prefix, prefix_size))) {
        return status_error(ErrorCode::invalid_argument, "zstd prefix");
    }
    const size_t result = ZSTD_compress2(cctx, out, capacity, input, size);
    // A capacity too small for the block also ends here, as invalid_argument with zstd's own error
    // text; written stays 0.
    if (ZSTD_isError(result)) {
        return ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation
                   ? allocation_failure()
                   : status_error(ErrorCode::invalid_argument, ZSTD_getErrorName(result));
    }
    written = result;
    return status_ok();
}

Status zstd_decompress_front(ZstdContext& context, const uint8_t* block, size_t block_size, uint8_t* output,
                             size_t output_size, size_t& consumed, const std::string& name, const uint8_t* prefix,
                             size_t prefix_size) {
    consumed = 0;
    ZSTD_DCtx* dctx = decompressor(context);
    if (dctx == nullptr) return allocation_failure();
    // The format must match the one set in configure, or zstd would look for a magic number that
    // the blocks lack. A window above the limit makes the decoding call fail, which is reported as
    // frame_damaged.
    if (ZSTD_isError(ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_format, ZSTD_f_zstd1_magicless)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, ZSTD_MAX_WINDOW_LOG)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1))) {
        return status_error(ErrorCode::invalid_argument, "zstd settings");
    }
    if (prefix_size > 0 && ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, prefix, prefix_size))) {
        return status_error(ErrorCode::invalid_argument, "zstd prefix");
    }
    // One call over the block into the caller's buffer, which stays put (so zstd keeps no
    // window buffer of its own): the block must end within the input and fill the output
    // exactly; anything else is damage.
    ZSTD_inBuffer in{block, block_size, 0};
    ZSTD_outBuffer out{output, output_size, 0};
    const size_t left = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(left)) {
        return ZSTD_getErrorCode(left) == ZSTD_error_memory_allocation ? allocation_failure()
                                                                       : status_error(ErrorCode::frame_damaged, name);
    }
    // A positive value means the frame has not ended within the input. The second test catches a
    // short result: 900 bytes restored for an output_size of 1000 give left 0 but out.pos 900.
    if (left != 0 || out.pos != output_size) return status_error(ErrorCode::frame_damaged, name);
    // zstd stops at the end of the first frame: given 140 bytes that start with a block of 100,
    // in.pos is 100.
    consumed = in.pos;
    return status_ok();
}

Status zstd_decompress(ZstdContext& context, const uint8_t* block, size_t block_size, uint8_t* output,
                       size_t output_size, const std::string& name, const uint8_t* prefix, size_t prefix_size) {
    size_t consumed = 0;
    const Status s = zstd_decompress_front(context, block, block_size, output, output_size, consumed, name, prefix,
                                           prefix_size);
    // Bytes after the frame count as damage here, although output is already filled by then. An
    // earlier error passes through unchanged.
    if (s.ok && consumed != block_size) return status_error(ErrorCode::frame_damaged, name);
    return s;
}

#else  // no libzstd in this build

// No function in this branch creates a state, so the pointers stay null and there is nothing to
// free.
ZstdContext::~ZstdContext() = default;

bool zstd_available() { return false; }

size_t zstd_bound(size_t) { return 0; }

Status zstd_compress(ZstdContext&, const ZstdSettings&, const uint8_t*, size_t, Buffer<uint8_t>&, size_t& written,
                     const uint8_t*, size_t) {
    written = 0;
    return status_error(ErrorCode::coder_unavailable, "zstd");
}

Status zstd_compress_into(ZstdContext&, const ZstdSettings&, const uint8_t*, size_t, uint8_t*, size_t, size_t& written,
                          const uint8_t*, size_t) {
    written = 0;
    return status_error(ErrorCode::coder_unavailable, "zstd");
}

Status zstd_decompress(ZstdContext&, const uint8_t*, size_t, uint8_t*, size_t, const std::string& name, const uint8_t*,
                       size_t) {
    return status_error(ErrorCode::coder_unavailable, name);
}

Status zstd_decompress_front(ZstdContext&, const uint8_t*, size_t, uint8_t*, size_t, size_t& consumed,
                             const std::string& name, const uint8_t*, size_t) {
    consumed = 0;
    return status_error(ErrorCode::coder_unavailable, name);
}

#endif

// Leaving null behind gives each state a single owner, so only one destructor frees it.
ZstdContext::ZstdContext(ZstdContext&& other) noexcept
    : compress(std::exchange(other.compress, nullptr)), decompress(std::exchange(other.decompress, nullptr)) {}

ZstdContext& ZstdContext::operator=(ZstdContext&& other) noexcept {
    if (this != &other) {
        // dropped takes the old states and frees them at the closing brace. Without the test
        // above, a self-move would give both states to dropped and then store nulls.
        ZstdContext dropped(std::move(*this));
        compress = std::exchange(other.compress, nullptr);
        decompress = std::exchange(other.decompress, nullptr);
    }
    return *this;
}

}  // namespace tilepress::detail
