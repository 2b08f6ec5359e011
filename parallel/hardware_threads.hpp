#pragma once
// Thread counts read once while the module loads: the hardware threads, and
// the CPUs this process may actually use, which every evaluation built later
// takes as its thread count.
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace calib {

// 0 when the platform cannot tell (the evaluation reports that and falls back
// to one thread per batch).
inline const int hardware_thread_count = static_cast<int>(std::thread::hardware_concurrency());

namespace threads_detail {

// CPUs allowed by a quota of `quota` per `period` microseconds; 0 for none set.
inline int quota_cpus(double quota, double period) {
    if (!(quota > 0.0) || !(period > 0.0)) return 0;
    return static_cast<int>(std::ceil(quota / period));
}

// cgroup v2 "cpu.max" ("max 100000" or "200000 100000"), else the v1 files,
// under root (the cgroup file system's mount point).
inline int cgroup_cpu_limit(const std::string& root = "/sys/fs/cgroup") {
    std::ifstream v2(root + "/cpu.max");
    std::string quota;
    double period = 0.0;
    if (v2 >> quota >> period) return quota == "max" ? 0 : quota_cpus(std::stod(quota), period);
    std::ifstream q(root + "/cpu/cpu.cfs_quota_us"), p(root + "/cpu/cpu.cfs_period_us");
    double v1_quota = 0.0, v1_period = 0.0;
    if (q >> v1_quota && p >> v1_period) return quota_cpus(v1_quota, v1_period);
    return 0;
}

inline int affinity_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
#endif
    return 0;
}

}  // namespace threads_detail

// The CPUs this process may run on: the affinity mask, capped by a cgroup CPU
// quota where one is set; the hardware count where neither can be read.
inline int available_cpu_count() {
    int count = threads_detail::affinity_cpus();
    if (count <= 0) count = hardware_thread_count;
    int limit = 0;
    try {
        limit = threads_detail::cgroup_cpu_limit();
    } catch (...) {  // an unreadable quota file limits nothing
    }
    if (limit > 0 && (count <= 0 || limit < count)) count = limit;
    return count;
}

inline const int available_thread_count = available_cpu_count();

}  // namespace calib
