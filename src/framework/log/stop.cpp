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

void stop(std::string_view error) {
  std::string text(error);
  text.push_back('\n');
  text.append(stack_trace(1));
  if (text.back() != '\n') text.push_back('\n');
  // Everything written before the stop, then the stop itself, before the process ends.
  write_kept_err(std::move(text));
  flush(kLastFlush);
  _exit(2);
}

}  // namespace framework::log
