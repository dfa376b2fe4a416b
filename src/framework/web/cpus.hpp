// How many CPUs the process may use: the CPUs of its affinity mask, and no more than a CPU quota
// of its control group allows (a container given 2 CPUs on a 64-core host gets 2).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace framework::web {

// The CPUs the process may run on now, at least 1.
unsigned usable_cpus();

// The CPU quota of the control group that proc_self_cgroup (the text of /proc/self/cgroup)
// names, read below cgroup_root (normally /sys/fs/cgroup), rounded up to whole CPUs: cgroup v2's
// cpu.max ("max" or "QUOTA PERIOD") or v1's cpu.cfs_quota_us and cpu.cfs_period_us, for the
// group and every group above it, the smallest wins. Nothing when no quota is set.
std::optional<unsigned> cpu_quota(std::string_view proc_self_cgroup,
                                  const std::string& cgroup_root);

}  // namespace framework::web
