// The start-up stop: the error and a trace of where it occurred on standard error, exit status 2.
#pragma once

#include <string>
#include <string_view>

namespace framework::log {

// A trace of the current call stack, one frame a line.
std::string stack_trace(int skip = 0);

[[noreturn]] void stop(std::string_view error);

}  // namespace framework::log
