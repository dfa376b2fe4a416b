#include "framework/log/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "framework/log/writer.hpp"
#include "framework/posix.hpp"

namespace framework::log {
namespace {

struct ProcessConsole;
ProcessConsole& process_console();

// The console the process writes through, and whether its entries name their source location:
// made with its first line (or the settings' switch) and never destroyed, so that lines of the
// process's last moments (exit handlers, other objects' destructors) still have it. Console
// guards itself; the thread-safe initialisation of the static guards its making.
struct ProcessConsole {
  ProcessConsole() : console(STDOUT_FILENO, STDERR_FILENO) {
    std::atexit([] { process_console().console.flush(kLastFlush); });
  }
  Console console;
  std::atomic<bool> locations{false};
};

// A union whose destructor leaves its member alone keeps it alive past every destructor.
union NeverDestroyed {
  NeverDestroyed() : process() {}
  ~NeverDestroyed() {}  // NOLINT(modernize-use-equals-default): must not destroy the console
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  ProcessConsole process;
};

ProcessConsole& process_console() {
  static NeverDestroyed instance;
  return instance.process;
}

void hand_over(Console::Stream stream, std::string text) {
  process_console().console.write(stream, std::move(text));
}

std::string with_line_feed(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  return line;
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
  hand_over(Console::Stream::Out, std::string(text));
}
void write_err(std::string_view text) {
  hand_over(Console::Stream::Err, std::string(text));
}

void line_out(std::string_view text) {
  hand_over(Console::Stream::Out, with_line_feed(text));
}
void line_err(std::string_view text) {
  hand_over(Console::Stream::Err, with_line_feed(text));
}

void write_kept_err(std::string text) {
  process_console().console.write(Console::Stream::Err, std::move(text), true);
}

bool flush(std::chrono::milliseconds limit) {
  return process_console().console.flush(limit);
}

bool open_standard_descriptors() {
  bool all = true;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, since those below it are open by now.
    UniqueFd opened(::open("/dev/null", O_RDWR));
    if (opened && opened.get() == fd) {
      (void)opened.release();  // it is the standard descriptor now
      continue;
    }
    if (!opened || ::dup2(opened.get(), fd) < 0) all = false;
  }
  return all;
}

void set_source_locations(bool on) {
  process_console().locations.store(on, std::memory_order_relaxed);
}
bool source_locations() {
  return process_console().locations.load(std::memory_order_relaxed);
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
  hand_over(Console::Stream::Out, format_entry(level, message, file, where.line()));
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
  hand_over(Console::Stream::Out, format_orm_line(message));
}

}  // namespace framework::log
