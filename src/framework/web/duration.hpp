// The duration text of the request console line: the shortest exact decimal with a unit, for
// example "512ns", "1.5µs", "1.234567ms", "2.000001s", "1m30s", "2h0m0.5s" and "0s".
#pragma once

#include <chrono>
#include <string>

namespace framework::web {

std::string duration_text(std::chrono::nanoseconds d);

}  // namespace framework::web
