// Fuzz target: entropy_decompress on arbitrary blocks and capacities must stay inside its buffers
// (the sanitizers watch both) and return an error or a size within the capacity; and the fast
// stream decoder must agree, result and bytes, with the step-by-step 32-bit reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "entropy/entropy.hpp"
#include "entropy/entropy_internal.hpp"

using namespace tilepress::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 70000) return 0;
    // The first two bytes give the capacity, up to 65535 (the byte archive asks for 60000).
    const uint32_t capacity = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8;
    const std::vector<uint8_t> block(data + 2, data + size);  // exact size: the end is visible
    const auto block_size = static_cast<uint32_t>(block.size());
    std::vector<uint8_t> dst(capacity);
    const uint32_t r = entropy_decompress(dst.data(), capacity, block.data(), block_size);
    if (!entropy_is_error(r) && (r > capacity || r < 2)) std::abort();  // a block codes 2 bytes or more

    int16_t normalized[256];
    uint32_t max_symbol = 255;
    uint32_t table_log = 0;
    const uint32_t header = entropy_read_header(normalized, max_symbol, table_log, block.data(), block_size);
    if (entropy_is_error(header) || table_log > 12) return 0;
    std::vector<uint32_t> table(ENTROPY_DECODING_TABLE_WORDS);
    if (entropy_is_error(entropy_build_decoding_table(table.data(), normalized, max_symbol, table_log))) return 0;
    const std::vector<uint8_t> stream(block.begin() + header, block.end());
    std::vector<uint8_t> exact(capacity);
    const uint32_t e = entropy_decode_stream_exact(exact.data(), capacity, stream.data(),
                                                   static_cast<uint32_t>(stream.size()), table.data());
    if (e != r) std::abort();
    if (!entropy_is_error(r) && std::memcmp(dst.data(), exact.data(), r) != 0) std::abort();
    return 0;
}
