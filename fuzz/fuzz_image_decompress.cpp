// Image-archive decoding of arbitrary bytes, from the archive bytes to the pixels: every archive
// ends with a picture of the size its header gives, or with the message for damaged archives.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "image/image_decompress.hpp"

using namespace tilepress::detail;

namespace {

const std::string NAME = "fuzz.arc";

uint32_t field16(const uint8_t* at) { return at[0] | (uint32_t{at[1]} << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Image image;
    const Status status = image_decompress_memory(data, size, image, NAME);
    if (!status.ok) {
        // Damaged archives have one message; with the sizes checked against the data before the
        // big buffers are reserved, an allocation failure would be a fault.
        if (status.message != "Error loading image '" + NAME + "'\n") std::abort();
        return 0;
    }
    if (size < 18) std::abort();  // a shorter file cannot hold the header
    if (static_cast<uint32_t>(image.width) != field16(data + 2) || static_cast<uint32_t>(image.height) != field16(data + 4))
        std::abort();
    const size_t bytes = 3 * static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    if (image.pixels.count < bytes) std::abort();
    return 0;
}
