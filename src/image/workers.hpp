// The drivers' threads: how many, and running one job on each of them.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

namespace tilepress::detail {

// Worker count for a requested `threads` (resolved by resolve_thread_count: 0 is the CPUs this
// process may use, more is capped to them), never more than `units` work units (and at least 1).
unsigned worker_count(unsigned threads, uint64_t units);

// Runs job(worker) for worker = 0 .. count - 1, worker 0 on the calling thread, and returns when
// all have returned.
// Each job takes its work from a shared counter, so that any number of workers finishes it.
template <class Job>
void run_workers(unsigned count, Job&& job) {
    std::vector<std::thread> threads;
    threads.reserve(count > 0 ? count - 1 : 0);
    for (unsigned w = 1; w < count; ++w) threads.emplace_back([&job, w] { job(w); });
    job(0u);
    for (std::thread& t : threads) t.join();
}

}  // namespace tilepress::detail
