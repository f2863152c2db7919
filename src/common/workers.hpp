// The library's worker threads: how many a call gets, and running one job on each of them. Every
// threaded part (the image tile-row loop, the image wavefront, the search, the byte stream's coders
// and output thread, tpz's per-file workers, checksum and progress line) starts its threads here.
#pragma once

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace tilepress::detail {

// Worker count for a requested `threads` (resolved by resolve_thread_count: 0 is the CPUs this
// process may use, more is capped to them), never more than `units` work units (and at least 1).
unsigned worker_count(unsigned threads, uint64_t units);

// Workers started for a job, all joined together.
struct WorkerThreads {
    std::vector<std::thread> threads;
};

// Starts fn() on a new thread of the group; fn is moved into the thread, so it may be a temporary.
// A thread that cannot be started throws std::system_error (as std::thread does) and leaves the
// group with the threads started before it.
template <class Fn>
void start_worker(WorkerThreads& group, Fn&& fn) {
    group.threads.emplace_back(std::forward<Fn>(fn));
}

// Whether the group has threads that are not joined yet.
inline bool workers_started(const WorkerThreads& group) { return !group.threads.empty(); }

// Starts job(worker) for worker = 0 .. count - 1, each on a new thread; the job must outlive
// join_workers.
template <class Job>
void start_workers(WorkerThreads& group, unsigned count, Job& job) {
    group.threads.reserve(group.threads.size() + count);
    for (unsigned w = 0; w < count; ++w) group.threads.emplace_back([&job, w] { job(w); });
}

// Waits until every started worker has returned.
void join_workers(WorkerThreads& group);

// Runs job(worker) for worker = 0 .. count - 1, worker 0 on the calling thread, and returns when
// all have returned. Each job takes its work from a shared counter, so that any number of
// workers finishes it.
template <class Job>
void run_workers(unsigned count, Job&& job) {
    WorkerThreads group;
    group.threads.reserve(count > 0 ? count - 1 : 0);
    for (unsigned w = 1; w < count; ++w) group.threads.emplace_back([&job, w] { job(w); });
    job(0u);
    join_workers(group);
}

}  // namespace tilepress::detail
