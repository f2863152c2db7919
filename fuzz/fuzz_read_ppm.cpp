// Pixmap reader on arbitrary bytes: it must either load a picture that its own header layout
// reads back unchanged, or fail with one of its one-line messages and leave the picture empty.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/ppm.hpp"

using namespace tilepress::detail;

namespace {

const std::string NAME = "fuzz.ppm";

bool is_reader_message(const std::string& message) {
    const std::string known[] = {
        "Invalid image format (must be 'P6')\n",
        "Invalid image size (error loading '" + NAME + "')\n",
        "Invalid rgb component (error loading '" + NAME + "')\n",
        "'" + NAME + "' does not have 8-bits components\n",
        "Error loading image '" + NAME + "'\n",
        "Image too large (error loading '" + NAME + "')\n",  // a side over 65535
    };
    for (const std::string& m : known)
        if (message == m) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Image image;
    const Status status = read_ppm_memory(image, data, size, NAME);
    if (!status.ok) {
        // The size is known here, so a header that declares more than the bytes hold is refused
        // before any allocation: running out of memory would be a fault, not an answer.
        if (!is_reader_message(status.message)) std::abort();
        if (image.pixels.data != nullptr || image.width != 0 || image.height != 0) std::abort();
        return 0;
    }

    if (image.width < 0 || image.height < 0 || image.width > 65535 || image.height > 65535) std::abort();
    const size_t bytes = 3 * static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    // Every pixel byte came from the input, and the buffer has its 48 spare bytes.
    if (bytes > size || image.pixels.count != bytes + 3 * IMAGE_SPARE_PIXELS) std::abort();

    // The writer's layout of the same picture reads back to the same pixels.
    char header[64];
    const int header_size = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", image.width, image.height);
    std::vector<uint8_t> file(header, header + header_size);
    file.insert(file.end(), image.pixels.data, image.pixels.data + bytes);
    Image again;
    const Status reread = read_ppm_memory(again, file.data(), file.size(), NAME);
    if (!reread.ok || again.width != image.width || again.height != image.height) std::abort();
    if (bytes > 0 && std::memcmp(again.pixels.data, image.pixels.data, bytes) != 0) std::abort();
    return 0;
}
