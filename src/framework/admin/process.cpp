#include "framework/admin/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <ctime>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

#include "framework/posix.hpp"

namespace framework::admin {

namespace {

// A whole file of /proc (whose size the system reports as 0), at most limit bytes.
std::optional<std::string> read_small_file(const char* path, std::size_t limit) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk{};
  while (text.size() < limit) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return text;
}

bool parse_number(std::string_view text, std::uint64_t& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// The next space-separated token of text, taken off its front.
std::string_view next_token(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const std::size_t end = text.find_first_of(" \n");
  std::string_view token = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return token;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::optional<double> count_open_fds() {
  std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc/self/fd"));
  if (!dir) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  return count;
}

// User and system time of every thread, those that ended included, to the nanosecond: the
// tick counts of /proc/self/stat move in steps of 10 ms and may stay at 0 for a process that
// has run for less.
std::optional<double> cpu_seconds() {
  timespec used{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return std::nullopt;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

std::optional<double> soft_fd_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<double>(limit.rlim_cur);
}

}  // namespace

std::optional<StatFields> parse_stat(std::string_view line) {
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos || line.find('(') > close) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // Fields are numbered from 1 (the pid); the first after the command name is the third.
  StatFields fields;
  const std::array<std::pair<int, std::uint64_t*>, 5> wanted = {{{14, &fields.utime_ticks},
                                                                 {15, &fields.stime_ticks},
                                                                 {22, &fields.start_ticks},
                                                                 {23, &fields.vsize_bytes},
                                                                 {24, &fields.rss_pages}}};
  std::size_t next = 0;
  for (int field = 3; next < wanted.size(); ++field) {
    const std::string_view token = next_token(rest);
    if (token.empty()) return std::nullopt;
    if (field == wanted[next].first) {
      if (!parse_number(token, *wanted[next].second)) return std::nullopt;
      ++next;
    }
  }
  return fields;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
  while (!proc_stat.empty()) {
    const std::size_t nl = proc_stat.find('\n');
    std::string_view line = proc_stat.substr(0, nl);
    proc_stat.remove_prefix(nl == std::string_view::npos ? proc_stat.size() : nl + 1);
    if (!line.starts_with("btime ")) continue;
    line.remove_prefix(6);
    std::uint64_t seconds = 0;
    if (parse_number(next_token(line), seconds)) return seconds;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ProcessSample> read_process() {
  const std::optional<std::string> stat = read_small_file("/proc/self/stat", 4096);
  const std::optional<std::string> system = read_small_file("/proc/stat", 1 << 20);
  if (!stat || !system) return std::nullopt;
  const std::optional<StatFields> fields = parse_stat(*stat);
  const std::optional<std::uint64_t> boot = parse_boot_time(*system);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (!fields || !boot || ticks <= 0 || page <= 0) return std::nullopt;
  const auto per_second = static_cast<double>(ticks);
  ProcessSample sample;
  const std::optional<double> cpu = cpu_seconds();
  sample.cpu_seconds =
      cpu ? *cpu : static_cast<double>(fields->utime_ticks + fields->stime_ticks) / per_second;
  sample.start_time_seconds =
      static_cast<double>(*boot) + static_cast<double>(fields->start_ticks) / per_second;
  sample.resident_bytes = static_cast<double>(fields->rss_pages) * static_cast<double>(page);
  sample.virtual_bytes = static_cast<double>(fields->vsize_bytes);
  sample.open_fds = count_open_fds();
  sample.max_fds = soft_fd_limit();
  return sample;
}

}  // namespace framework::admin
