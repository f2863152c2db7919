// The image decoder on arbitrary bytes with several threads: with 4 threads it must end exactly as
// with one (the same status and message, the same pixels), and with 3 threads into a caller's
// strided buffer it must write the same rows and nothing between them. Built with ThreadSanitizer
// as well (preset fuzz-tsan), so that a race between the workers is a finding too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tilepress/tilepress.h"

using namespace tilepress;

namespace {

const std::string NAME = "fuzz.arc";
constexpr size_t ROW_GAP = 5;       // bytes between the strided rows, which the decoder must not touch
constexpr uint8_t UNTOUCHED = 0xa5;

Options with_threads(unsigned threads) {
    Options options;
    options.threads = threads;
    return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Picture one;
    const Status s1 = decompress_image(data, size, one, NAME, with_threads(1));
    if (!s1.ok && (s1.code != ErrorCode::image_damaged || s1.message != "Error loading image '" + NAME + "'\n"))
        std::abort();

    Picture four;
    const Status s4 = decompress_image(data, size, four, NAME, with_threads(4));
    if (s4.ok != s1.ok || s4.code != s1.code || s4.message != s1.message) std::abort();
    if (four.width != one.width || four.height != one.height || four.rgb != one.rgb) std::abort();
    if (!s1.ok) {
        if (!four.rgb.empty()) std::abort();
        return 0;
    }

    ImageInfo info;
    if (!image_info(data, size, info, NAME).ok || info.width != one.width || info.height != one.height) std::abort();

    // The caller's buffer holds exactly the rows and the gaps between them, so a write past its end
    // is caught by the address sanitizer and a write into a gap by the check below.
    if (one.width == 0 || one.height == 0) return 0;
    const size_t row = 3 * static_cast<size_t>(one.width);
    const size_t stride = row + ROW_GAP;
    const size_t capacity = stride * static_cast<size_t>(one.height - 1) + row;
    std::vector<uint8_t> buffer(capacity, UNTOUCHED);
    const Status s3 = decompress_image_strided(data, size, buffer.data(), stride, capacity, NAME, with_threads(3));
    if (!s3.ok) std::abort();
    for (int32_t y = 0; y < one.height; ++y) {
        const uint8_t* at = buffer.data() + static_cast<size_t>(y) * stride;
        if (std::memcmp(at, one.rgb.data() + static_cast<size_t>(y) * row, row) != 0) std::abort();
        if (y + 1 < one.height)
            for (size_t i = row; i < stride; ++i)
                if (at[i] != UNTOUCHED) std::abort();
    }
    return 0;
}
