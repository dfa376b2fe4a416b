/*
 * Works out how many CPUs the process may use: the hardware count, replaced by the affinity mask
 * when that can be read, then capped by the cgroup quota. usable_cpus() hands the text of
 * /proc/self/cgroup to cpu_quota(), which picks the v2 or v1 reader for each line and lets
 * smallest_on_path() walk up the group's ancestors. A limit file that is absent or does not parse
 * counts as no limit, and the final result is at least 1.
 */
#include "framework/web/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace framework::web {
namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whole CPUs for quota microseconds in each period, rounded up; nothing for no limit.
std::optional<unsigned> whole_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Adding period - 1 rounds up: 150000 in each 100000 gives 249999 / 100000 = 2, and 50000 gives
  // 1.
  return static_cast<unsigned>(std::max<long long>(1, (quota + period - 1) / period));
}

std::optional<unsigned> v2_limit(const std::string& dir) {
  const auto text = read_file(dir + "/cpu.max");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string quota;
  long long period = 0;
  // An unlimited group has the word "max" in place of the quota.
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  try {
    return whole_cpus(std::stoll(quota), period);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<unsigned> v1_limit(const std::string& dir) {
  const auto quota = read_file(dir + "/cpu.cfs_quota_us");
  const auto period = read_file(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  try {
    // cgroup v1 writes -1 for no limit, which whole_cpus() turns into nothing; text that is no
    // number throws and ends the same way.
    return whole_cpus(std::stoll(*quota), std::stoll(*period));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The smallest limit of the group at path below mount and of each group above it.
template <class Limit>
std::optional<unsigned> smallest_on_path(const std::string& mount, std::string path, Limit limit) {
  // A parent's quota also binds its children, so "/a/b" is tried as "/a/b", "/a" and "", the last
  // being the mount itself.
  std::optional<unsigned> best;
  for (;;) {
    if (const auto here = limit(mount + path)) best = best ? std::min(*best, *here) : *here;
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
  return best;
}

bool names_cpu_controller(std::string_view controllers) {
  while (!controllers.empty()) {
    const std::size_t comma = controllers.find(',');
    // Whole names are compared, so "cpuset" or "cpuacct" does not match.
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<unsigned> cpu_quota(std::string_view proc_self_cgroup,
                                  const std::string& cgroup_root) {
  std::optional<unsigned> best;
  const auto take = [&best](std::optional<unsigned> limit) {
    if (limit) best = best ? std::min(*best, *limit) : *limit;
  };
  while (!proc_self_cgroup.empty()) {
    const std::size_t nl = proc_self_cgroup.find('\n');
    const std::string_view line = proc_self_cgroup.substr(0, nl);
    proc_self_cgroup =
        nl == std::string_view::npos ? std::string_view{} : proc_self_cgroup.substr(nl + 1);
    // "hierarchy-id:controllers:path"
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    // Everything after the second colon, so the path may hold colons itself.
    const std::string path(line.substr(second + 1));
    if (line.substr(0, first) == "0" && controllers.empty()) {
      // cgroup v2: the unified hierarchy, mounted at the root or, beside v1, under "unified".
      for (const char* mount : {"", "/unified"}) {
        take(smallest_on_path(cgroup_root + mount, path, v2_limit));
      }
    } else if (names_cpu_controller(controllers)) {
      // The cpu controller may be mounted together with cpuacct, under either order of the names;
      // directories that do not exist add no limit.
      for (const char* sub : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"}) {
        take(smallest_on_path(cgroup_root + sub, path, v1_limit));
      }
    }
  }
  return best;
}

unsigned usable_cpus() {
  // hardware_concurrency() may return 0 when the count is unknown.
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    cpus = static_cast<unsigned>(CPU_COUNT(&set));
  }
  if (const auto text = read_file("/proc/self/cgroup")) {
    if (const auto quota = cpu_quota(*text, "/sys/fs/cgroup")) cpus = std::min(cpus, *quota);
  }
  return std::max(1u, cpus);
}

}  // namespace framework::web
