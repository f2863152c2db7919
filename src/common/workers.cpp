// Worker count and joining.
#include "common/workers.hpp"

#include <algorithm>

#include "common/thread_count.hpp"

namespace tilepress::detail {

unsigned worker_count(unsigned threads, uint64_t units) {
    unsigned n = resolve_thread_count(threads);
    // Zero units still give one worker; the cast cannot truncate, as units is below n here.
    if (units < n) n = static_cast<unsigned>(std::max<uint64_t>(units, 1));
    return n;
}

void join_workers(WorkerThreads& group) {
    for (std::thread& t : group.threads) t.join();
    // Emptied so that workers_started turns false and a repeated call joins nothing.
    group.threads.clear();
}

}  // namespace tilepress::detail
