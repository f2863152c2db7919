// Thread-count resolution: the affinity mask and the cgroup CPU quota bound "0 threads" and cap
// larger requests.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "common/thread_count.hpp"

using test_support::TempDir;
using test_support::write_file;
using tilepress::detail::cgroup_cpu_limit;
using tilepress::detail::resolve_thread_count;
using tilepress::detail::usable_cpus;

namespace {

// Checks how a CPU count is derived from two sources, cgroup quota files and the scheduler's
// affinity mask. The quota half is table driven: each case lists small files that are written
// under a temporary folder, and that folder is passed to cgroup_cpu_limit as the root of the tree
// to read. The affinity half narrows the mask of a short-lived thread and calls
// resolve_thread_count from inside it, allowing for the machine's real quota where that could
// change the answer. The last test runs only when an environment variable supplies the expected
// count.
struct File {
    // Relative to the temporary root: with a leading slash, the path join in the test would
    // discard that root.
    const char* path;
    const char* text;
};
struct QuotaCase {
    const char* name;
    std::vector<File> files;
    unsigned cpus;  // 0: no quota
};

// The mount's root is `/` and its mount point /sys/fs/cgroup, so group /job is looked up in
// sys/fs/cgroup/job.
const char* const V2_MOUNT = "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
const char* const V1_MOUNTS =
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";

// Expected counts are quota divided by period, rounded up: 150000/100000 gives 2 and 250000/100000
// gives 3. Where several levels have a quota the smallest wins: /a/b allows 4 but /a allows 1, so
// the answer is 1. `max` in v2 and -1 in v1 stand for no limit, hence 0.
const QuotaCase QUOTA_CASES[] = {
    {"nothing_readable", {}, 0},
    {"v2_max", {{"proc/self/cgroup", "0::/job\n"}, {"proc/self/mountinfo", V2_MOUNT}, {"sys/fs/cgroup/job/cpu.max", "max 100000\n"}}, 0},
    {"v2_one_and_a_half_rounds_up",
     {{"proc/self/cgroup", "0::/job\n"}, {"proc/self/mountinfo", V2_MOUNT}, {"sys/fs/cgroup/job/cpu.max", "150000 100000\n"}},
     2},
    {"v2_parent_is_tighter",
     {{"proc/self/cgroup", "0::/a/b\n"},
      {"proc/self/mountinfo", V2_MOUNT},
      {"sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"},
      {"sys/fs/cgroup/a/cpu.max", "100000 100000\n"}},
     1},
    {"v1_no_quota",
     {{"proc/self/cgroup", "4:memory:/x\n2:cpu,cpuacct:/x\n"},
      {"proc/self/mountinfo", V1_MOUNTS},
      {"sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
     0},
    {"v1_quota",
     {{"proc/self/cgroup", "4:memory:/x\n2:cpu,cpuacct:/x\n"},
      {"proc/self/mountinfo", V1_MOUNTS},
      {"sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "250000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
     3},
    // In a container the group's path is the host's, and the mount's root is that same group.
    {"v1_container_mount_root",
     {{"proc/self/cgroup", "2:cpu,cpuacct:/docker/abc\n"},
      {"proc/self/mountinfo", "37 36 0:33 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n"},
      {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
      {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
     2},
    // A quota on the memory controller's hierarchy is not a CPU quota.
    {"v1_other_controller_ignored",
     {{"proc/self/cgroup", "4:memory:/x\n"},
      {"proc/self/mountinfo", V1_MOUNTS},
      {"sys/fs/cgroup/memory/x/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/memory/x/cpu.cfs_period_us", "100000\n"}},
     0},
};

class CgroupQuota : public ::testing::TestWithParam<QuotaCase> {};

// Runs `check` on a thread of its own whose affinity is the first `count` CPUs of the process's
// mask, so the test's other threads keep theirs.
template <class Check>
bool on_cpus(unsigned count, Check check) {
    cpu_set_t all;
    CPU_ZERO(&all);
    // False means `check` never ran, because the mask is unreadable or too small; the caller
    // decides whether that fails or skips the test.
    if (sched_getaffinity(0, sizeof all, &all) != 0 || static_cast<unsigned>(CPU_COUNT(&all)) < count) return false;
    std::thread t([&] {
        cpu_set_t some;
        CPU_ZERO(&some);
        unsigned taken = 0;
        // Picks the lowest-numbered CPUs that are set, since a mask need not start at 0: from {2,
        // 5, 7} a count of 2 takes {2, 5}.
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &some);
                ++taken;
            }
        // Pid 0 is the calling thread. If this fails, the assertion leaves only the lambda, so
        // `check` is skipped and the failure is recorded, while on_cpus still returns true.
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        check();
    });
    t.join();
    return true;
}

}  // namespace

TEST_P(CgroupQuota, is_read_from_the_process_group_and_the_groups_above) {
    const QuotaCase& c = GetParam();
    TempDir dir;
    for (const File& f : c.files) {
        const std::filesystem::path path = dir.path / f.path;
        // write_file does not create folders, so the group's folders must exist first.
        std::filesystem::create_directories(path.parent_path());
        write_file(path.string(), std::string(f.text));
    }
    EXPECT_EQ(cgroup_cpu_limit(dir.path.string()), c.cpus);
}
// Case names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Trees, CgroupQuota, testing::ValuesIn(QUOTA_CASES), [](auto& i) { return std::string(i.param.name); });

TEST(ThreadCount, zero_is_the_affinity_mask_and_larger_counts_are_capped) {
    // The real quota still applies under a narrowed mask: a quota of 1 turns the two-CPU answer
    // into 1, while 0 (none) or 2 and more leave it at 2.
    const unsigned quota = cgroup_cpu_limit("");
    ASSERT_TRUE(on_cpus(1, [] {
        EXPECT_EQ(usable_cpus(), 1u);
        EXPECT_EQ(resolve_thread_count(0), 1u);
        EXPECT_EQ(resolve_thread_count(1), 1u);
        EXPECT_EQ(resolve_thread_count(4096), 1u);
    }));
    // Not asserted, unlike the one-CPU run: a process confined to a single CPU is a valid place to
    // run, and the test is then skipped.
    const bool two = on_cpus(2, [quota] {
        const unsigned expected = quota == 1 ? 1u : 2u;
        EXPECT_EQ(resolve_thread_count(0), expected);
        EXPECT_EQ(resolve_thread_count(1), 1u);
        EXPECT_EQ(resolve_thread_count(3), expected);
    });
    if (!two) GTEST_SKIP() << "one CPU in this process's mask";
}

// Run by CTest under `taskset -c 0` (TILEPRESS_EXPECT_CPUS=1): the process's mask, set from
// outside, is what 0 means.
TEST(ThreadCount, follows_the_mask_the_process_was_started_with) {
    const char* expected = std::getenv("TILEPRESS_EXPECT_CPUS");
    if (!expected) GTEST_SKIP() << "run under taskset by CTest";
    EXPECT_EQ(resolve_thread_count(0), static_cast<unsigned>(std::atoi(expected)));
    EXPECT_EQ(resolve_thread_count(64), static_cast<unsigned>(std::atoi(expected)));
}
