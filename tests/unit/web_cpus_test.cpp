// The CPU quota of a control group, from a cgroup tree laid out in a temporary directory, and
// the CPUs the process may use as its CPU set changes.
#include "framework/web/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using framework::web::cpu_quota;

class CgroupTree {
 public:
  CgroupTree() : root_(fs::temp_directory_path() / ("cpus_test_" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
  }
  ~CgroupTree() { fs::remove_all(root_); }
  void write(const std::string& path, const std::string& text) {
    const fs::path file = root_ / path;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

TEST(CpuQuota, RoundsUpTheSmallestLimitOnTheGroupsPath) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string proc_self_cgroup;
    std::optional<unsigned> cpus;
  };
  const std::vector<Case> cases = {
      {"v2 two CPUs", {{"app/cpu.max", "200000 100000\n"}}, "0::/app\n", 2u},
      {"v2 half a CPU is one", {{"app/cpu.max", "50000 100000\n"}}, "0::/app\n", 1u},
      {"v2 2.5 CPUs are three", {{"app/cpu.max", "250000 100000\n"}}, "0::/app\n", 3u},
      {"v2 no limit", {{"app/cpu.max", "max 100000\n"}}, "0::/app\n", std::nullopt},
      {"v2 a parent's limit counts",
       {{"pod/cpu.max", "300000 100000\n"}, {"pod/app/cpu.max", "max 100000\n"}},
       "0::/pod/app\n",
       3u},
      {"v2 beside v1, under unified",
       {{"unified/app/cpu.max", "400000 100000\n"}},
       "1:cpu,cpuacct:/\n0::/app\n",
       4u},
      {"v1 quota",
       {{"cpu,cpuacct/app/cpu.cfs_quota_us", "150000\n"},
        {"cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
       "4:memory:/x\n2:cpu,cpuacct:/app\n",
       2u},
      {"v1 no quota",
       {{"cpu/app/cpu.cfs_quota_us", "-1\n"}, {"cpu/app/cpu.cfs_period_us", "100000\n"}},
       "2:cpu:/app\n",
       std::nullopt},
      {"nothing to read", {}, "0::/gone\n", std::nullopt},
      {"garbage", {{"app/cpu.max", "lots\n"}}, "0::/app\nnonsense\n", std::nullopt},
  };
  for (const Case& c : cases) {
    CgroupTree tree;
    for (const auto& [path, text] : c.files) tree.write(path, text);
    EXPECT_EQ(cpu_quota(c.proc_self_cgroup, tree.root()), c.cpus) << c.name;
  }
}

// The calling thread's CPU set for the life of the object, the first `count` CPUs of the set
// it had; given back at the end.
class CpuSetNarrowed {
 public:
  explicit CpuSetNarrowed(int count) {
    CPU_ZERO(&saved_);
    ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int taken = 0;
    for (int cpu = 0; ok_ && cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &narrow);
        ++taken;
      }
    }
    ok_ = ok_ && taken == count && sched_setaffinity(0, sizeof narrow, &narrow) == 0;
  }
  ~CpuSetNarrowed() { sched_setaffinity(0, sizeof saved_, &saved_); }
  CpuSetNarrowed(const CpuSetNarrowed&) = delete;
  CpuSetNarrowed& operator=(const CpuSetNarrowed&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

// As many as the CPU set allows, fewer under the control group's quota: whatever the machine,
// with a set narrowed to one CPU and to two (where the process has two).
TEST(UsableCpus, FollowTheCpuSetWithinTheQuota) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  const int all = CPU_COUNT(&own);
  std::ifstream in("/proc/self/cgroup");
  const std::string cgroup((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::optional<unsigned> quota = cpu_quota(cgroup, "/sys/fs/cgroup");
  for (const int count : {1, 2, all}) {
    if (count > all) continue;
    const CpuSetNarrowed narrowed(count);
    ASSERT_TRUE(narrowed.ok()) << count;
    const auto expected =
        std::min(static_cast<unsigned>(count), quota.value_or(static_cast<unsigned>(count)));
    EXPECT_EQ(framework::web::usable_cpus(), expected) << count << " CPUs in the set";
  }
}

}  // namespace
