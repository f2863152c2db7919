// Byte mode round trip: any bytes compress, and the archive restores them exactly. An input whose
// first byte is 0x80 or more is expanded first (the rest repeated to several 50000-byte blocks), so
// that short inputs also reach the block boundaries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytes/byte_archive.hpp"

using namespace tilepress::detail;

namespace {

constexpr size_t BLOCK_SIZE = 50000;
constexpr size_t RECORD_FRAME = 5;  // tag and length of a stored record, the largest kind

void round_trip(const uint8_t* data, size_t size) {
    std::vector<uint8_t> archive;
    if (!byte_compress_memory(data, size, archive).ok) std::abort();
    // Every block is at worst a stored record.
    const size_t blocks = (size + BLOCK_SIZE - 1) / BLOCK_SIZE;
    if (archive.size() > size + RECORD_FRAME * blocks) std::abort();
    std::vector<uint8_t> back;
    if (!byte_decompress_memory(archive.data(), archive.size(), back, "fuzz.arc").ok) std::abort();
    if (back.size() != size || (size > 0 && std::memcmp(back.data(), data, size) != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 2 && data[0] >= 0x80) {
        // (first byte - 0x7F) x 1024 bytes more than the input, up to about 2.6 blocks.
        const size_t length = static_cast<size_t>(data[0] - 0x7F) * 1024 + size - 1;
        std::vector<uint8_t> expanded(length);
        for (size_t i = 0; i < length; ++i) expanded[i] = data[1 + i % (size - 1)];
        round_trip(expanded.data(), expanded.size());
        return 0;
    }
    round_trip(data, size);
    return 0;
}
