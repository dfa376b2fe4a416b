/*
 * Turns one served request into a log entry, either a coloured console line or a JSON object, and
 * works out which client address to show. The writer picks the form by the log's mode. The console
 * form is built from left to right, with each column padded by code points and request text
 * escaped before it is measured.
 */
#include "framework/web/request_line.hpp"

#include "framework/log/console.hpp"
#include "framework/text/utf8.hpp"
#include "framework/web/duration.hpp"

namespace framework::web {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// A value of the request with its control bytes escaped, padded by the escaped width.
void append_padded_outside(std::string& out, std::string_view text, std::size_t width,
                           bool left_align) {
  // Text without control bytes needs no escaped copy. Otherwise escaping comes before padding, so
  // that the width counts what is written: a single control byte takes four columns as \xHH.
  if (!log::has_controls(text)) {
    append_padded(out, text, width, left_align);
    return;
  }
  append_padded(out, log::escape_controls(text), width, left_align);
}

}  // namespace

std::string_view host_of(std::string_view address) {
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    // For "[::1]:80" the bracket closes at 4 and a colon follows, so the host is "::1" and the
    // port "80". "[::1]" without a port comes back with its brackets.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return address;
    }
    std::string_view port = address.substr(close + 2);
    std::string_view host = address.substr(1, close - 1);
    // A further colon or bracket means the text is not of this form, so it is returned untouched
    // rather than cut at a guess.
    if (port.find_first_of(":[]") != std::string_view::npos ||
        host.find_first_of("[]") != std::string_view::npos) {
      return address;
    }
    return host;
  }
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
    return address;  // no port, or a bare IPv6 address
  }
  std::string_view host = address.substr(0, colon);
  if (host.find_first_of("[]") != std::string_view::npos ||
      address.find_first_of("[]", colon) != std::string_view::npos) {
    return address;
  }
  return host;
}

std::string client_address(std::string_view forwarded_for, std::string_view peer_host) {
  std::string_view first = forwarded_for.substr(0, forwarded_for.find(','));
  // An empty header, or one that starts with a comma, falls back to the peer. The result is a
  // copy, whereas host_of returns a view into its argument.
  if (first.empty()) return std::string(peer_host);
  return std::string(host_of(first));
}

std::string_view status_colour(unsigned status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[97;43m";
  // Shared by 5xx and everything outside the ranges above, 1xx included.
  return "\x1b[97;41m";
}

std::string_view method_colour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[97;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  // Names are compared exactly, so "get" in lower case also ends here, with a code that sets no
  // colour.
  return kReset;
}

void append_padded(std::string& out, std::string_view text, std::size_t width, bool left_align) {
  const std::size_t length = text::count_code_points(text);
  // The comparison keeps the unsigned subtraction from wrapping. Text longer than width is written
  // in full, never cut.
  const std::size_t fill = length < width ? width - length : 0;
  if (!left_align) out.append(fill, ' ');
  out.append(text);
  if (left_align) out.append(fill, ' ');
}

std::string format_request_line(const RequestLine& line) {
  std::string out;
  out.reserve(96 + line.client.size() + line.path.size() + line.route.size());
  out.push_back('|');
  append_padded_outside(out, line.client, 15, false);
  out.push_back('|');
  // Colour codes are appended outside the padded pieces, so their bytes do not count towards a
  // column's width. The reset before the next bar keeps the colour inside its column.
  out.append(status_colour(line.status)).push_back(' ');
  append_padded(out, std::to_string(line.status), 3, false);
  out.push_back(' ');
  out.append(kReset).push_back('|');
  append_padded(out, duration_text(line.elapsed), 13, false);
  out.push_back('|');
  append_padded(out, line.route.empty() ? "nomatch" : "match", 8, false);
  out.push_back('|');
  out.append(method_colour(line.method)).push_back(' ');
  append_padded_outside(out, line.method, 7, true);
  out.push_back(' ');
  out.append(kReset).push_back(' ');
  append_padded_outside(out, line.path, 3, true);
  if (!line.route.empty()) out.append("   r:").append(line.route);
  return out;
}

log::JsonLine request_json(const RequestLine& line) {
  log::JsonLine json(log::Level::Debug, "request");
  json.text("method", line.method).text("path", line.path).integer("status", line.status);
  json.seconds("duration", line.elapsed).text("client", line.client);
  // The key is written either way, so a reader of the log finds the same fields in each request
  // line.
  if (line.route.empty()) {
    json.null("route");
  } else {
    json.text("route", line.route);
  }
  return json;
}

void write_request_line(const RequestLine& line) {
  // In JSON mode the console text is never built.
  if (log::json_lines()) return log::json_out(request_json(line));
  log::entry(log::Level::Debug, format_request_line(line));
}

}  // namespace framework::web
