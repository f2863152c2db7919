// The caller's limits on a decoding call's output (Options::max_pixels, Options::max_bytes),
// checked from what an archive's or a frame's header states before anything is reserved.
#pragma once

#include <cstdint>
#include <string>

#include "common/status.hpp"

namespace tilepress::detail {

// ok when `pixels` pixels and `bytes` restored bytes are within the limits of `options`.
inline Status check_restore_limits(uint64_t pixels, uint64_t bytes, const Options& options, const std::string& name) {
    if ((options.max_pixels != 0 && pixels > options.max_pixels) || (options.max_bytes != 0 && bytes > options.max_bytes))
        return status_error(ErrorCode::size_limit, name);
    return status_ok();
}

// The same for a picture of `width` x `height` (3 bytes a pixel).
inline Status check_picture_limits(uint64_t width, uint64_t height, const Options& options, const std::string& name) {
    return check_restore_limits(width * height, 3 * width * height, options, name);
}

}  // namespace tilepress::detail
