// The request console line: one debug entry per request served, in the layout
// "|%15s|%s %3d %s|%13s|%8s|%s %-7s %s %-3s" (widths in code points), with ANSI colours for the
// status and the method and, for a matched route, "   r:" and the route's path. The client, the
// method and the path come from the request: their control bytes are written as \xHH.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "framework/log/console.hpp"

namespace framework::web {

// The client of a request: the first comma-separated item of X-Forwarded-For reduced to its
// host when it reads host:port, or the peer's host when the header gives no item.
std::string client_address(std::string_view forwarded_for, std::string_view peer_host);

// The host of "host:port" or "[host]:port"; anything else is given back as it is.
std::string_view host_of(std::string_view address);

std::string_view status_colour(unsigned status);
std::string_view method_colour(std::string_view method);

struct RequestLine {
  std::string_view client;
  unsigned status = 200;
  std::chrono::nanoseconds elapsed{0};
  std::string_view method;
  std::string_view path;
  std::string_view route;  // empty: no route matched
};

std::string format_request_line(const RequestLine& line);

// The same as a JSON line "request": method, path, status, duration (seconds), client, and
// route (null when none matched); their bytes as they came, escaped as JSON.
log::JsonLine request_json(const RequestLine& line);

// Writes the request line (debug), in the console's form, if debug lines are written.
void write_request_line(const RequestLine& line);

// Appends text padded with spaces to width code points (on the left, or on the right when
// left_align).
void append_padded(std::string& out, std::string_view text, std::size_t width, bool left_align);

}  // namespace framework::web
