#include "framework/log/console.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace framework::log {
namespace {

std::mutex console_mutex;
std::atomic<bool> locations_on{false};

void write_all(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  // A line of at most PIPE_BUF bytes goes out in one write that no other line splits (pipes
  // promise it, and Linux writes to a file under its position lock), so threads need not queue
  // for it. Longer text, or what such a write left over, goes out under the lock.
  if (left > 0 && left <= PIPE_BUF) {
    ssize_t n;
    do {
      n = ::write(fd, p, left);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return;  // nowhere left to report a broken console
    p += n;
    left -= static_cast<size_t>(n);
    if (left == 0) return;
  }
  std::lock_guard lock(console_mutex);
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken console
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

struct LocalNow {
  const char* clock = "";  // "YYYY/MM/DD HH:MM:SS" of this thread's current second
  std::size_t clock_size = 0;
  long millis = 0;
};

LocalNow local_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // localtime_r takes a process-wide lock; every console line needs the broken-down time, and
  // within one second it is the same, so each thread keeps the last one, written out.
  thread_local time_t cached_sec = -1;
  thread_local char cached_clock[64];
  thread_local std::size_t cached_size = 0;
  if (ts.tv_sec != cached_sec) {
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    const int n = std::snprintf(cached_clock, sizeof cached_clock, "%04d/%02d/%02d %02d:%02d:%02d",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec);
    cached_size = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof cached_clock - 1) : 0;
    cached_sec = ts.tv_sec;
  }
  LocalNow now;
  now.clock = cached_clock;
  now.clock_size = cached_size;
  now.millis = ts.tv_nsec / 1000000;
  return now;
}

struct LevelStyle {
  const char* tag;
  const char* colour;
};

LevelStyle style_of(Level level) {
  switch (level) {
    case Level::Emergency:
      return {"[M]", "1;37"};
    case Level::Critical:
      return {"[C]", "1;35"};
    case Level::Error:
      return {"[E]", "1;31"};
    case Level::Warning:
      return {"[W]", "1;33"};
    case Level::Informational:
      return {"[I]", "1;34"};
    case Level::Debug:
      return {"[D]", "1;44"};
  }
  return {"[D]", "1;44"};
}

constexpr bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\t') || u == 0x7f;
}

}  // namespace

bool has_controls(std::string_view text) {
  for (char c : text) {
    if (is_control(c)) return true;
  }
  return false;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t from = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!is_control(text[at])) continue;
    out.append(text.substr(from, at - from));
    const auto u = static_cast<unsigned char>(text[at]);
    const char escaped[] = {'\\', 'x', kHex[u >> 4], kHex[u & 0xf]};
    out.append(escaped, sizeof escaped);
    from = at + 1;
  }
  out.append(text.substr(from));
}

std::string escape_controls(std::string_view text) {
  // Outside text rarely holds a control byte: one scan, and a plain copy when it holds none.
  if (!has_controls(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  append_escaped(out, text);
  return out;
}

void write_out(std::string_view text) {
  write_all(STDOUT_FILENO, text);
}
void write_err(std::string_view text) {
  write_all(STDERR_FILENO, text);
}

void line_out(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  write_out(line);
}

void line_err(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  write_err(line);
}

void set_source_locations(bool on) {
  locations_on.store(on, std::memory_order_relaxed);
}
bool source_locations() {
  return locations_on.load(std::memory_order_relaxed);
}

std::string format_entry(Level level, std::string_view message, std::string_view file,
                         unsigned line) {
  const LocalNow now = local_now();
  LevelStyle style = style_of(level);
  std::string out;
  out.reserve(64 + message.size() + file.size());
  out.append(now.clock, now.clock_size);
  const char millis[] = {'.', static_cast<char>('0' + now.millis / 100),
                         static_cast<char>('0' + now.millis / 10 % 10),
                         static_cast<char>('0' + now.millis % 10), ' '};
  out.append(millis, sizeof millis);
  out.append("\x1b[").append(style.colour).append("m").append(style.tag).append("\x1b[0m");
  out.push_back(' ');
  if (!file.empty()) {
    auto slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    out.push_back('[');
    out.append(file).push_back(':');
    out.append(std::to_string(line)).append("] ");
  }
  out.push_back(' ');
  out.append(message);
  out.push_back('\n');
  return out;
}

void entry(Level level, std::string_view message, std::source_location where) {
  std::string_view file = source_locations() ? where.file_name() : std::string_view{};
  write_out(format_entry(level, message, file, where.line()));
}

std::string with_args(std::string_view message, std::string_view arg) {
  std::string out(message);
  out.push_back(' ');
  out.append(arg);
  return out;
}

std::string format_orm_line(std::string_view message) {
  const LocalNow now = local_now();
  std::string out;
  out.reserve(8 + now.clock_size + message.size());
  out.append("[ORM]").append(now.clock, now.clock_size).push_back(' ');
  out.append(message);
  out.push_back('\n');
  return out;
}

void orm_line(std::string_view message) {
  write_out(format_orm_line(message));
}

}  // namespace framework::log
