// Reading /proc: the stat line's fields whatever the command name holds, and the boot time.
#include "framework/admin/process.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using framework::admin::parse_boot_time;
using framework::admin::parse_stat;
using framework::admin::read_process;

// The fields after the command name, third to twenty-fifth: utime 11, stime 22, starttime 333,
// vsize 4444, rss 55.
const std::string kTail =
    " S 1 2 3 4 5 6 7 8 9 10 11 22 13 14 15 16 17 18 333 4444 55 18446744073709551615 1 1 0 0";

TEST(ProcessStat, ReadsTheFieldsAfterTheCommandName) {
  struct Case {
    std::string line;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"1234 (device-registry)" + kTail + "\n", true},
      {"1234 (a b c)" + kTail, true},
      {"1234 (a) S 9 (b))" + kTail, true},  // the name may hold ") S " itself
      {"1234 ()" + kTail, true},
      {"1234 (x) S 1 2 3", false},              // cut short
      {"1234 device-registry" + kTail, false},  // no parentheses
      {"1234 (x) S 1 2 3 4 5 6 7 8 9 10 -11 22 13 14 15 16 17 18 333 4444 55", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto fields = parse_stat(c.line);
    ASSERT_EQ(fields.has_value(), c.valid) << c.line;
    if (!fields) continue;
    EXPECT_EQ(fields->utime_ticks, 11u) << c.line;
    EXPECT_EQ(fields->stime_ticks, 22u) << c.line;
    EXPECT_EQ(fields->start_ticks, 333u) << c.line;
    EXPECT_EQ(fields->vsize_bytes, 4444u) << c.line;
    EXPECT_EQ(fields->rss_pages, 55u) << c.line;
  }
}

TEST(ProcessStat, FindsTheBootTime) {
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
  EXPECT_EQ(parse_boot_time("btime 42"), 42u);
  EXPECT_EQ(parse_boot_time("cpu 1\nxbtime 5\n"), std::nullopt);
  EXPECT_EQ(parse_boot_time("btime soon\n"), std::nullopt);
  EXPECT_EQ(parse_boot_time(""), std::nullopt);
}

TEST(ProcessStat, ReadsThisProcess) {
  const auto sample = read_process();
  ASSERT_TRUE(sample.has_value());
  EXPECT_GT(sample->resident_bytes, 0);
  EXPECT_GT(sample->start_time_seconds, 1.5e9);
  ASSERT_TRUE(sample->open_fds.has_value());
  EXPECT_GE(*sample->open_fds, 3);
}

}  // namespace
