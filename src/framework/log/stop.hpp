// The start-up stop: the error and a trace of where it occurred on standard error, exit status 2.
#pragma once

#include <string>
#include <string_view>

namespace framework::log {

// A trace of the current call stack, one frame a line.
std::string stack_trace(int skip = 0);

// Writes stack_trace() of the caller to standard error as an error line (in JSON lines, an object
// with it as "trace").
void trace_err();

// The error and a trace on standard error (in JSON lines, one object with "trace"), whatever
// the level, then exit status 2.
[[noreturn]] void stop(std::string_view error);

}  // namespace framework::log
