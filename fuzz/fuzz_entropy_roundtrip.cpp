// Fuzz target: entropy_compress then entropy_decompress restores arbitrary bytes exactly, and a
// smaller destination gives either the same block, 0 or ERR_DST_TOO_SMALL, never a store beyond it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "entropy/entropy.hpp"

using namespace tilepress::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 60001) return 0;
    const uint8_t squeeze = data[0];  // how far below the bound the second compression's capacity lies
    const std::vector<uint8_t> block(data + 1, data + size);
    const auto n = static_cast<uint32_t>(block.size());

    std::vector<uint8_t> packed(entropy_compress_bound(n));
    const uint32_t r = entropy_compress(packed.data(), static_cast<uint32_t>(packed.size()), block.data(), n);
    if (entropy_is_error(r)) std::abort();  // the bound always suffices
    if (r == 1) {
        for (uint8_t b : block)
            if (b != block[0]) std::abort();
        if (n < 2) std::abort();
    }
    if (r >= 2) {
        if (r > n - 2) std::abort();
        const std::vector<uint8_t> exact(packed.begin(), packed.begin() + r);
        std::vector<uint8_t> back(n);
        if (entropy_decompress(back.data(), n, exact.data(), r) != n) std::abort();
        if (std::memcmp(back.data(), block.data(), n) != 0) std::abort();
    }

    // The same block into a tighter destination: the coded size does not depend on the capacity.
    const uint32_t bound = entropy_compress_bound(n);
    const uint32_t capacity = r >= 2 ? r + squeeze % 16 : bound - (squeeze * 4u < bound ? squeeze * 4u : bound);
    std::vector<uint8_t> tight(capacity);
    const uint32_t t = entropy_compress(tight.data(), capacity, block.data(), n);
    if (t == ERR_DST_TOO_SMALL || t == 0) return 0;
    if (t != r) std::abort();
    if (r >= 2 && std::memcmp(tight.data(), packed.data(), r) != 0) std::abort();
    return 0;
}
