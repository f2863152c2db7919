// How many worker threads a call gets: the one place where "0 threads" and large counts resolve.
#pragma once

#include <string>

namespace tilepress::detail {

// The CPUs this process may run on: the calling thread's affinity mask (sched_getaffinity),
// lowered to a cgroup CPU quota where one is set (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over
// cpu.cfs_period_us, rounded up, on the process's group and every group above it). At least 1.
unsigned usable_cpus();

// The worker count for a requested `threads`: 0 means usable_cpus(); a larger request is capped
// to it, since workers beyond the CPUs only cost memory and threads. The archives are the same
// bytes whatever the count.
unsigned resolve_thread_count(unsigned threads);

// The cgroup CPU quota of this process in whole CPUs (rounded up), 0 where none is set. `root`
// is prepended to every path read (/proc/self/cgroup, /proc/self/mountinfo, the cgroup files),
// so that a test can point it at a tree of its own; "" reads the system's.
unsigned cgroup_cpu_limit(const std::string& root);

}  // namespace tilepress::detail
