// Worker count.
#include "image/workers.hpp"

#include <algorithm>

namespace tilepress::detail {

// Caps the thread count at the work units but keeps at least 1, as hardware_concurrency may return
// 0.
unsigned worker_count(unsigned threads, uint64_t units) {
    unsigned n = threads;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    if (units < n) n = static_cast<unsigned>(std::max<uint64_t>(units, 1));
    return n;
}

}  // namespace tilepress::detail
