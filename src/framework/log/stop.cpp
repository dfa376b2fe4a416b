#include "framework/log/stop.hpp"

#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <sstream>

#include "framework/log/console.hpp"

namespace framework::log {

std::string stack_trace(int skip) {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace(static_cast<std::size_t>(skip) + 1, 64);
  return out.str();
}

void trace_err() {
  if (!enabled(Level::Error)) return;
  if (json_lines())
    return json_err(JsonLine(Level::Error, "stack trace").text("trace", stack_trace(1)));
  write_err(stack_trace(1));
}

void stop(std::string_view error) {
  std::string text;
  if (json_lines()) {
    // A stop is always written, whatever the level.
    JsonLine line(Level::Critical, error);
    text = line.text("trace", stack_trace(1)).finish();
  } else {
    text.assign(error);
    text.push_back('\n');
    text.append(stack_trace(1));
    if (text.back() != '\n') text.push_back('\n');
  }
  // Everything written before the stop, then the stop itself, before the process ends.
  write_kept_err(std::move(text));
  flush(kLastFlush);
  _exit(2);
}

}  // namespace framework::log
