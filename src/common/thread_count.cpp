// Thread-count resolution from the affinity mask and the cgroup CPU quota.
#include "common/thread_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace tilepress::detail {
namespace {

bool read_small_file(const std::string& path, std::string& text) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    char buffer[4096];
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    text.assign(buffer, n);
    return true;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Whole CPUs for `quota` microseconds of every `period` (rounded up), 0 for none or nonsense.
unsigned cpus_of_quota(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return 0;
    const int64_t cpus = (quota + period - 1) / period;
    return static_cast<unsigned>(std::min<int64_t>(cpus, UINT32_MAX));
}

bool parse_int(const std::string& text, int64_t& value) {
    long long v = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%lld%n", &v, &used) != 1 || used == 0) return false;
    value = v;
    return true;
}

// The quota that `dir` itself sets (cgroup v2 "cpu.max": "max 100000" or "150000 100000"; v1
// "cpu.cfs_quota_us", -1 for none, over "cpu.cfs_period_us"), 0 for none.
unsigned quota_of_group(const std::string& dir, bool v2) {
    std::string text;
    if (v2) {
        if (!read_small_file(dir + "/cpu.max", text)) return 0;
        const size_t space = text.find(' ');
        int64_t quota = 0, period = 0;
        if (space == std::string::npos || !parse_int(text.substr(0, space), quota) ||
            !parse_int(text.substr(space + 1), period))
            return 0;  // "max": no quota
        return cpus_of_quota(quota, period);
    }
    int64_t quota = 0, period = 0;
    if (!read_small_file(dir + "/cpu.cfs_quota_us", text) || !parse_int(text, quota)) return 0;
    if (!read_small_file(dir + "/cpu.cfs_period_us", text) || !parse_int(text, period)) return 0;
    return cpus_of_quota(quota, period);
}

// The smallest quota on the way from `dir` up to `top` (the hierarchy's mount point), 0 for none.
unsigned smallest_quota_up_to(std::string dir, const std::string& top, bool v2) {
    unsigned limit = 0;
    for (;;) {
        const unsigned here = quota_of_group(dir, v2);
        if (here != 0 && (limit == 0 || here < limit)) limit = here;
        if (dir.size() <= top.size()) return limit;
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash < top.size()) return limit;
        dir.resize(slash);
    }
}

}  // namespace

unsigned cgroup_cpu_limit(const std::string& root) {
    std::string cgroups, mounts;
    if (!read_small_file(root + "/proc/self/cgroup", cgroups)) return 0;
    if (!read_small_file(root + "/proc/self/mountinfo", mounts)) mounts.clear();
    // The process's group: "0::/path" for v2, "N:cpu,cpuacct:/path" for the v1 cpu controller.
    std::string v2_path, v1_path;
    bool have_v2 = false, have_v1 = false;
    for (const std::string& line : split(cgroups, '\n')) {
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            have_v2 = true;
            v2_path = path;
        }
        for (const std::string& c : split(controllers, ','))
            if (c == "cpu") {
                have_v1 = true;
                v1_path = path;
            }
    }
    // mountinfo: "id parent major:minor root mount-point options - fstype source super-options".
    // The group's directory is the mount point plus the group's path below the mount's root.
    unsigned limit = 0;
    for (const std::string& line : split(mounts, '\n')) {
        const std::vector<std::string> fields = split(line, ' ');
        size_t dash = 0;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (fields.size() < 5 || dash + 3 > fields.size()) continue;
        const std::string& fstype = fields[dash + 1];
        bool v2 = false;
        std::string path;
        if (fstype == "cgroup2" && have_v2) {
            v2 = true;
            path = v2_path;
        } else if (fstype == "cgroup" && have_v1) {
            bool cpu = false;
            for (const std::string& option : split(fields[dash + 3], ',')) cpu |= option == "cpu";
            if (!cpu) continue;
            path = v1_path;
        } else {
            continue;
        }
        const std::string& mount_root = fields[3];
        if (mount_root != "/" && path.compare(0, mount_root.size(), mount_root) == 0) path.erase(0, mount_root.size());
        if (path == "/") path.clear();
        const std::string top = root + fields[4];
        const unsigned here = smallest_quota_up_to(top + path, top, v2);
        if (here != 0 && (limit == 0 || here < limit)) limit = here;
    }
    return limit;
}

unsigned usable_cpus() {
#ifdef __EMSCRIPTEN__
    // WebAssembly has neither an affinity mask nor cgroup files: the engine's count.
    return std::max(1u, std::thread::hardware_concurrency());
#else
    unsigned cpus = 0;
#if defined(__linux__)
    // The mask is as wide as the kernel's CPU numbering, which may pass CPU_SETSIZE: grow until
    // sched_getaffinity takes it.
    for (size_t count = 1024; count <= (size_t{1} << 20); count *= 2) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (!set) break;
        const size_t bytes = CPU_ALLOC_SIZE(count);
        const int result = sched_getaffinity(0, bytes, set);
        const int error = errno;
        if (result == 0) cpus = static_cast<unsigned>(CPU_COUNT_S(bytes, set));
        CPU_FREE(set);
        if (result == 0 || error != EINVAL) break;
    }
#endif
    // Elsewhere (WebAssembly, other systems) the count of online cores is all there is.
    if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
#if defined(__linux__)
    // The quota is read once: it is a property of the container, and reading it is a few file reads.
    static std::once_flag once;
    static unsigned quota = 0;
    std::call_once(once, [] { quota = cgroup_cpu_limit(""); });
    if (quota != 0) cpus = std::min(cpus, quota);
#endif
    return std::max(cpus, 1u);
#endif
}

unsigned resolve_thread_count(unsigned threads) {
    const unsigned cpus = usable_cpus();
    return threads == 0 ? cpus : std::min(threads, cpus);
}

}  // namespace tilepress::detail
