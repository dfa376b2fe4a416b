// What the process uses, read at the moment of asking: memory, descriptors and its start time
// from /proc, its CPU time from the process's CPU clock, in the units of the usual process
// metrics (bytes, seconds).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace framework::admin {

struct ProcessSample {
  double cpu_seconds = 0;         // user and system time together, to the nanosecond
  double start_time_seconds = 0;  // since the Unix epoch
  double resident_bytes = 0;
  double virtual_bytes = 0;
  std::optional<double> open_fds;  // absent when /proc/self/fd cannot be listed
  std::optional<double> max_fds;   // the soft limit; absent when unlimited or unreadable
};

// The fields of a /proc/<pid>/stat line that the sample needs, in their own units.
struct StatFields {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // since boot
  std::uint64_t vsize_bytes = 0;
  std::uint64_t rss_pages = 0;
};

// Reads a /proc/<pid>/stat line. The command name between the parentheses may hold any byte
// (spaces, parentheses), so the fields are counted from the last ')'. Nothing on a malformed line.
std::optional<StatFields> parse_stat(std::string_view line);

// The boot time in seconds since the epoch from the text of /proc/stat (its "btime" line).
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);

// The calling process now; nothing when /proc/self/stat or /proc/stat cannot be read.
std::optional<ProcessSample> read_process();

}  // namespace framework::admin
