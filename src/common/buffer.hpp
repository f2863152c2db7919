// Heap buffers that never throw: a failed or unrepresentable allocation leaves the buffer empty,
// and the caller turns that into "Unable to allocate memory".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace tilepress::detail {

// a * b without wrap-around; false when the product does not fit in size_t.
[[nodiscard]] inline bool checked_mul(size_t a, size_t b, size_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

// a + b without wrap-around; false when the sum does not fit in size_t.
[[nodiscard]] inline bool checked_add(size_t a, size_t b, size_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}

template <class T>
struct Buffer {
    T* data = nullptr;
    size_t count = 0;  // elements of T

    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept : data(std::exchange(other.data, nullptr)), count(std::exchange(other.count, 0)) {}
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            std::free(data);
            data = std::exchange(other.data, nullptr);
            count = std::exchange(other.count, 0);
        }
        return *this;
    }
    ~Buffer() { std::free(data); }

    // Replaces the contents with `n` uninitialised elements (at least one byte is reserved, so
    // an empty buffer still has a valid address). Returns false, leaving the buffer empty, when
    // the size cannot be represented or the memory cannot be had.
    [[nodiscard]] bool allocate(size_t n) {
        release();
        size_t bytes = 0;
        if (!checked_mul(n, sizeof(T), bytes)) return false;
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (p == nullptr) return false;
        data = static_cast<T*>(p);
        count = n;
        return true;
    }

    // As allocate, at an address that is a multiple of `alignment` (a power of two, at least
    // sizeof(void*)): the system copies into and out of aligned buffers fastest.
    [[nodiscard]] bool allocate_aligned(size_t n, size_t alignment) {
        release();
        size_t bytes = 0;
        if (!checked_mul(n, sizeof(T), bytes) || !checked_add(bytes, alignment - 1, bytes)) return false;
        bytes -= bytes % alignment;
        void* p = std::aligned_alloc(alignment, bytes == 0 ? alignment : bytes);
        if (p == nullptr) return false;
        data = static_cast<T*>(p);
        count = n;
        return true;
    }

    // As allocate, with every byte set to zero.
    [[nodiscard]] bool allocate_zeroed(size_t n) {
        release();
        size_t bytes = 0;
        if (!checked_mul(n, sizeof(T), bytes)) return false;
        void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
        if (p == nullptr) return false;
        data = static_cast<T*>(p);
        count = n;
        return true;
    }

    void release() {
        std::free(data);
        data = nullptr;
        count = 0;
    }

    T* begin() { return data; }
    T* end() { return data + count; }
    const T* begin() const { return data; }
    const T* end() const { return data + count; }
};

}  // namespace tilepress::detail
