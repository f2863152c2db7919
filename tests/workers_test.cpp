// The worker threads module: single threads started from temporaries, worker groups joined
// together, and the worker count bounded by the work.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "common/workers.hpp"

using tilepress::detail::join_workers;
using tilepress::detail::run_workers;
using tilepress::detail::start_worker;
using tilepress::detail::start_workers;
using tilepress::detail::worker_count;
using tilepress::detail::WorkerThreads;
using tilepress::detail::workers_started;

namespace {

// A callable that exists only as a temporary at the call: it owns its state, so it runs correctly
// only if the thread keeps it after start_worker has returned.
TEST(Workers, a_single_worker_keeps_its_callable_and_joining_empties_the_group) {
    WorkerThreads group;
    EXPECT_FALSE(workers_started(group));
    std::vector<uint64_t> sums(3, 0);
    for (size_t i = 0; i < sums.size(); ++i) {
        auto values = std::make_unique<std::vector<uint64_t>>(1000 * (i + 1), i + 1);
        start_worker(group, [values = std::move(values), &out = sums[i]] {
            uint64_t s = 0;
            for (uint64_t v : *values) s += v;
            out = s;
        });
    }
    EXPECT_TRUE(workers_started(group));
    join_workers(group);
    EXPECT_FALSE(workers_started(group));
    for (size_t i = 0; i < sums.size(); ++i) EXPECT_EQ(sums[i], 1000 * (i + 1) * (i + 1)) << i;
    join_workers(group);  // joining an empty group is harmless
}

// Every worker index runs exactly once, whether the caller takes worker 0 or all are started.
TEST(Workers, every_worker_index_runs_once) {
    for (unsigned count : {1u, 2u, 5u}) {
        std::vector<std::atomic<int>> runs(count);
        run_workers(count, [&](unsigned w) { runs[w].fetch_add(1); });
        for (unsigned w = 0; w < count; ++w) EXPECT_EQ(runs[w].load(), 1) << count << " " << w;

        std::vector<std::atomic<int>> started(count);
        WorkerThreads group;
        auto job = [&](unsigned w) { started[w].fetch_add(1); };
        start_workers(group, count, job);
        join_workers(group);
        for (unsigned w = 0; w < count; ++w) EXPECT_EQ(started[w].load(), 1) << count << " " << w;
    }
}

TEST(Workers, the_worker_count_never_exceeds_the_work_and_is_at_least_one) {
    EXPECT_EQ(worker_count(8, 0), 1u);
    EXPECT_EQ(worker_count(1, 100), 1u);
    EXPECT_LE(worker_count(0, 3), 3u);
    EXPECT_GE(worker_count(0, 3), 1u);
    EXPECT_LE(worker_count(2, 1), 1u);
}

}  // namespace
