// Little-endian loads and stores of 16, 32 and 64 bits at any address. The archives keep their
// numbers little-endian whatever the host: on a little-endian machine these are single moves, on
// a big-endian one a byte swap is added.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tilepress::detail {

template <class T>
[[nodiscard]] inline T to_little_endian(T v) {
    if constexpr (std::endian::native == std::endian::little) {
        return v;
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(v));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(v));
    } else {
        static_assert(sizeof(T) == 8);
        return static_cast<T>(__builtin_bswap64(v));
    }
}

[[nodiscard]] inline uint16_t load_le16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return to_little_endian(v);
}

[[nodiscard]] inline uint32_t load_le32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return to_little_endian(v);
}

[[nodiscard]] inline uint64_t load_le64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return to_little_endian(v);
}

inline void store_le16(void* p, uint16_t v) {
    v = to_little_endian(v);
    std::memcpy(p, &v, sizeof v);
}

inline void store_le32(void* p, uint32_t v) {
    v = to_little_endian(v);
    std::memcpy(p, &v, sizeof v);
}

inline void store_le64(void* p, uint64_t v) {
    v = to_little_endian(v);
    std::memcpy(p, &v, sizeof v);
}

// The offset of the most significant byte of a 32-bit value in memory.
constexpr unsigned TOP_BYTE_OF_U32 = std::endian::native == std::endian::little ? 3 : 0;

}  // namespace tilepress::detail
