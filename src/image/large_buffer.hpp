// Picture-sized buffers (pixels, payloads, whole archives) on 2 MB boundaries with transparent
// huge pages requested: the first touch of such a buffer then costs one page fault per 2 MB
// instead of one per 4 KB page, which for a 12-megapixel picture is most of the time of
// reading or rebuilding it. Smaller buffers are allocated as usual.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>

#include "common/buffer.hpp"

namespace tilepress::detail {

constexpr size_t HUGE_PAGE_BYTES = size_t{1} << 21;

// As Buffer::allocate (uninitialised contents), for buffers of HUGE_PAGE_BYTES or more on huge
// pages where the system grants them. The buffer is released by Buffer as usual (std::free).
template <class T>
[[nodiscard]] bool allocate_large(Buffer<T>& buffer, size_t n) {
    size_t bytes = 0;
    if (!checked_mul(n, sizeof(T), bytes)) {
        buffer.release();
        return false;
    }
    if (bytes < HUGE_PAGE_BYTES) return buffer.allocate(n);
    buffer.release();
    size_t rounded = 0;
    if (!checked_add(bytes, HUGE_PAGE_BYTES - 1, rounded)) return false;
    rounded &= ~(HUGE_PAGE_BYTES - 1);
    void* p = std::aligned_alloc(HUGE_PAGE_BYTES, rounded);
    if (p == nullptr) return false;
    // Only advice: without huge pages the buffer works the same, with 4 KB pages.
    (void)madvise(p, rounded, MADV_HUGEPAGE);
    buffer.data = static_cast<T*>(p);
    buffer.count = n;
    return true;
}

}  // namespace tilepress::detail
