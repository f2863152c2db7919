// Worker count.
#include "image/workers.hpp"

#include <algorithm>

#include "thread_count.hpp"

namespace tilepress::detail {

unsigned worker_count(unsigned threads, uint64_t units) {
    unsigned n = resolve_thread_count(threads);
    // The cast loses nothing, since units is below n here; n = 8 with 0 units gives 1.
    if (units < n) n = static_cast<unsigned>(std::max<uint64_t>(units, 1));
    return n;
}

}  // namespace tilepress::detail
