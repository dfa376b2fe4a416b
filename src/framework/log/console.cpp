#include "framework/log/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "framework/log/writer.hpp"
#include "framework/posix.hpp"
#include "framework/text/json_string.hpp"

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
  // What set_output chose: read for every line, written once at start.
  std::atomic<Level> threshold{Level::Debug};
  std::atomic<bool> json{false};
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
  line_out(Level::Informational, text);
}

void line_out(Level level, std::string_view text) {
  if (!enabled(level)) return;
  if (json_lines()) return json_out(JsonLine(level, text));
  hand_over(Console::Stream::Out, with_line_feed(text));
}
void line_err(std::string_view text) {
  hand_over(Console::Stream::Err, with_line_feed(text));
}

void line_err(Level level, std::string_view text) {
  if (!enabled(level)) return;
  if (json_lines()) return json_err(JsonLine(level, text));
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
  if (!enabled(level)) return;
  std::string_view file = source_locations() ? where.file_name() : std::string_view{};
  if (json_lines()) {
    JsonLine line(level, message);
    if (!file.empty()) {
      const std::size_t slash = file.rfind('/');
      if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
      line.text("source", std::string(file) + ":" + std::to_string(where.line()));
    }
    return json_out(line);
  }
  hand_over(Console::Stream::Out, format_entry(level, message, file, where.line()));
}

std::string format_notice(Level level, std::string_view message) {
  if (!enabled(level)) return {};
  if (json_lines()) {
    JsonLine line(level, message);
    return line.finish();
  }
  return format_entry(level, message, "", 0);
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

void orm_line(Level level, std::string_view message) {
  if (!enabled(level)) return;
  if (json_lines()) return json_out(JsonLine(level, message));
  hand_over(Console::Stream::Out, format_orm_line(message));
}

void set_output(Output output) {
  process_console().threshold.store(output.threshold, std::memory_order_relaxed);
  process_console().json.store(output.format == Format::Json, std::memory_order_relaxed);
}

bool enabled(Level level) {
  return level <= process_console().threshold.load(std::memory_order_relaxed);
}

bool json_lines() {
  return process_console().json.load(std::memory_order_relaxed);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Emergency:
      return "emergency";
    case Level::Critical:
      return "critical";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Informational:
      return "info";
    case Level::Debug:
      return "debug";
  }
  return "debug";
}

namespace {

void append_decimal(std::string& out, int64_t value) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Appends value in width digits, zero-padded (value below 10^width).
void append_zero_padded(std::string& out, long value, int width) {
  char digits[12];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

std::string rfc3339_utc(std::int64_t seconds, long nanoseconds) {
  const auto when = static_cast<time_t>(seconds);
  std::tm tm{};
  gmtime_r(&when, &tm);
  char clock[32];
  const int n =
      std::snprintf(clock, sizeof clock, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(clock, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof clock - 1) : 0);
  out.push_back('.');
  append_zero_padded(out, nanoseconds / 1000, 6);
  out.push_back('Z');
  return out;
}

JsonLine::JsonLine(Level level, std::string_view message) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Within one second the date and time of day are the same: each thread keeps the last.
  thread_local time_t cached_sec = -1;
  thread_local std::string cached_clock;  // "YYYY-MM-DDThh:mm:ss."
  if (ts.tv_sec != cached_sec) {
    cached_clock = rfc3339_utc(ts.tv_sec, 0);
    cached_clock.resize(cached_clock.size() - 7);  // without "000000Z"
    cached_sec = ts.tv_sec;
  }
  out_.reserve(96 + message.size());
  out_.append(R"({"time":")").append(cached_clock);
  append_zero_padded(out_, ts.tv_nsec / 1000, 6);
  out_.append(R"(Z","level":")").append(level_name(level)).append(R"(","msg":)");
  text::append_json_string(out_, message);
}

void JsonLine::member(std::string_view name) {
  out_.append(",\"").append(name).append("\":");
}

JsonLine& JsonLine::text(std::string_view name, std::string_view value) {
  member(name);
  text::append_json_string(out_, value);
  return *this;
}

JsonLine& JsonLine::integer(std::string_view name, int64_t value) {
  member(name);
  append_decimal(out_, value);
  return *this;
}

JsonLine& JsonLine::boolean(std::string_view name, bool value) {
  member(name);
  out_.append(value ? "true" : "false");
  return *this;
}

JsonLine& JsonLine::null(std::string_view name) {
  member(name);
  out_.append("null");
  return *this;
}

JsonLine& JsonLine::seconds(std::string_view name, std::chrono::nanoseconds value) {
  member(name);
  int64_t ns = value.count();
  if (ns < 0) {
    out_.push_back('-');
    ns = -ns;
  }
  append_decimal(out_, ns / 1000000000);
  out_.push_back('.');
  append_zero_padded(out_, static_cast<long>(ns % 1000000000), 9);
  return *this;
}

JsonLine& JsonLine::begin_array(std::string_view name) {
  member(name);
  out_.push_back('[');
  array_empty_ = true;
  return *this;
}

void JsonLine::before_element() {
  if (!array_empty_) out_.push_back(',');
  array_empty_ = false;
}

JsonLine& JsonLine::element(std::string_view value) {
  before_element();
  text::append_json_string(out_, value);
  return *this;
}

JsonLine& JsonLine::element(int64_t value) {
  before_element();
  append_decimal(out_, value);
  return *this;
}

JsonLine& JsonLine::end_array() {
  out_.push_back(']');
  return *this;
}

std::string JsonLine::finish() {
  out_.append("}\n");
  return std::move(out_);
}

void json_out(JsonLine& line) {
  hand_over(Console::Stream::Out, line.finish());
}

void json_err(JsonLine& line) {
  hand_over(Console::Stream::Err, line.finish());
}

}  // namespace framework::log
