#include "framework/natsx/servers.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>

#include "framework/ascii.hpp"

namespace framework::natsx {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

bool is_sub_delim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

enum class Controls { Hex, Json };  // control bytes as \xHH, or as JSON's \u00HH

// Appends s with '"' and '\\' escaped by a backslash, and each control byte as controls says.
void append_escaped(std::string& out, std::string_view s, Controls controls) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      if (controls == Controls::Json) {
        std::snprintf(buf, sizeof buf, "\\u%04x", u);
      } else {
        std::snprintf(buf, sizeof buf, "\\x%02x", u);
      }
      out.append(buf);
    } else {
      out.push_back(c);
    }
  }
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  append_escaped(out, s, Controls::Hex);
  out.push_back('"');
  return out;
}

// Decodes %XX escapes; the other characters must satisfy `allowed`. Gives false (and the
// reason) on a bad escape or a character that is not allowed. The reason quotes the offending
// text unless `secret` is set: then it only names the problem.
template <class Allowed>
bool decode_part(std::string_view part, Allowed allowed, const char* what, bool secret,
                 std::string& out, std::string& reason) {
  out.clear();
  for (size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c == '%') {
      int hi = i + 1 < part.size() ? hex_value(part[i + 1]) : -1;
      int lo = i + 2 < part.size() ? hex_value(part[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        reason = secret ? std::string("invalid URL escape in ") + what
                        : "invalid URL escape " + quoted(part.substr(i, 3));
        return false;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (allowed(c)) {
      out.push_back(c);
    } else {
      reason = std::string("invalid character ") +
               (secret ? std::string() : quoted(std::string_view(&part[i], 1)) + " ") + "in " +
               what;
      return false;
    }
  }
  return true;
}

// Where the parts of a piece lie. User information ends at the last '@' of the piece, so that
// '/', '?', '#' and '@' in a password do not end it early; the host part runs from there to the
// first '/', '?' or '#'.
struct Layout {
  size_t scheme_end = std::string_view::npos;  // the "://"; npos when there is none
  size_t start = 0;                            // after the "://"
  size_t at = std::string_view::npos;          // the '@' in front of the host; npos when none
  size_t host_start = 0;
  size_t host_end = 0;
};

Layout locate(std::string_view piece) {
  Layout l;
  l.scheme_end = piece.find("://");
  l.start = l.scheme_end == std::string_view::npos ? 0 : l.scheme_end + 3;
  size_t at = piece.rfind('@');
  if (at != std::string_view::npos && at >= l.start) l.at = at;
  l.host_start = l.at == std::string_view::npos ? l.start : l.at + 1;
  l.host_end = piece.find_first_of("/?#", l.host_start);
  if (l.host_end == std::string_view::npos) l.host_end = piece.size();
  return l;
}

// The client writes user, password and token into the JSON text of CONNECT as they are, so the
// characters that JSON does not take plainly are handed over escaped for it.
void append_for_connect(std::string& out, std::string_view s) {
  append_escaped(out, s, Controls::Json);
}

int default_port(std::string_view scheme) {
  std::string s = lower(scheme);
  if (s == "ws") return 80;
  if (s == "wss") return 443;
  return 4222;
}

// Rule: a host part without a port gets ":" (unless it ends in one) and the scheme's port.
std::string with_default_port(std::string piece) {
  Layout l = locate(piece);
  std::string_view host_part(piece.data() + l.host_start, l.host_end - l.host_start);
  size_t after_literal = 0;
  if (!host_part.empty() && host_part.front() == '[') {
    size_t close = host_part.find(']');
    after_literal = close == std::string_view::npos ? host_part.size() : close + 1;
  }
  bool has_port_colon = host_part.find(':', after_literal) != std::string_view::npos;
  bool ends_in_colon = !host_part.empty() && host_part.back() == ':';
  if (has_port_colon && !ends_in_colon) return piece;
  std::string port = std::to_string(default_port(std::string_view(piece).substr(0, l.scheme_end)));
  std::string out = piece.substr(0, l.host_end);
  if (!ends_in_colon) out.push_back(':');
  out.append(port).append(piece, l.host_end, std::string::npos);
  return out;
}

// The piece as it may appear in an error: the user name stays, a password or a token becomes
// "xxxxx".
std::string redacted(std::string_view piece) {
  Layout l = locate(piece);
  if (l.scheme_end == std::string_view::npos || l.at == std::string_view::npos) {
    return std::string(piece);
  }
  size_t colon = piece.substr(0, l.at).find(':', l.start);
  std::string out(piece.substr(0, colon == std::string_view::npos ? l.start : colon + 1));
  out.append("xxxxx");
  out.append(piece.substr(l.at));
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Whether the piece names its own scheme. A "://" behind text that cannot be a scheme is part of
// user information when the piece has any ('@'); so is a password holding "://".
bool has_scheme(std::string_view piece) {
  size_t sep = piece.find("://");
  if (sep == std::string_view::npos) return false;
  return sep == 0 || valid_scheme(piece.substr(0, sep)) ||
         piece.find('@') == std::string_view::npos;
}

// The scheme of a piece: present and well formed, lower-cased into out.scheme.
bool parse_scheme(const std::string& piece, ServerUrl& out, std::string& reason) {
  for (char c : piece) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      reason = "invalid control character in URL";
      return false;
    }
  }
  std::string_view scheme(piece.data(), piece.find("://"));
  if (scheme.empty()) {
    reason = "missing protocol scheme";
    return false;
  }
  if (!valid_scheme(scheme)) {
    reason = "invalid character in scheme " + quoted(scheme);
    return false;
  }
  out.scheme = lower(scheme);
  return true;
}

// The host of "host:port" or "[v6]:port" into out.host (decoded), its text as written into
// host, and the port's text into port; literal tells which form it was.
bool parse_host(std::string_view host_port, ServerUrl& out, std::string_view& host,
                std::string_view& port, bool& literal, std::string& reason) {
  literal = !host_port.empty() && host_port.front() == '[';
  if (!literal) {
    size_t colon = host_port.rfind(':');
    host = host_port.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view{} : host_port.substr(colon + 1);
    auto host_char = [](char c) { return is_unreserved(c) || is_sub_delim(c); };
    return decode_part(host, host_char, "host name", false, out.host, reason);
  }
  size_t close = host_port.find(']');
  if (close == std::string_view::npos) {
    reason = "missing ']' in host";
    return false;
  }
  host = host_port.substr(1, close - 1);
  std::string_view after = host_port.substr(close + 1);
  if (after.empty() || after.front() != ':') {
    reason = "invalid port " + quoted(after) + " after host";
    return false;
  }
  port = after.substr(1);
  std::string address(host.substr(0, host.find('%')));
  in6_addr a6{};
  if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) {
    reason = "invalid IPv6 address " + quoted(host);
    return false;
  }
  out.host = std::string(host);
  return true;
}

bool parse_port(std::string_view port, ServerUrl& out, std::string& reason) {
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (!digits || std::stoi(std::string(port)) > 65535) {
    std::string written(":");
    written.append(port);
    reason = "invalid port " + quoted(written) + " after host";
    return false;
  }
  out.port = std::stoi(std::string(port));
  return true;
}

struct Credentials {
  std::string user;
  std::string password;
  bool has_password = false;
};

// The user and password of user information, decoded. Everything in front of the last '@' is
// user information, so the delimiters of a URL are plain characters there; an error never
// quotes it.
bool parse_user_info(std::string_view user_info, Credentials& out, std::string& reason) {
  auto info_char = [](char c) {
    return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '/' || c == '?' || c == '#' ||
           c == '[' || c == ']' || c == '@';
  };
  size_t colon = user_info.find(':');
  std::string_view raw_user = user_info.substr(0, colon);
  if (!decode_part(raw_user, info_char, "user information", true, out.user, reason)) return false;
  if (colon == std::string_view::npos) return true;
  out.has_password = true;
  return decode_part(user_info.substr(colon + 1), info_char, "user information", true, out.password,
                     reason);
}

// The URL handed to the client. It splits user information at its first colon, so a user name
// that decodes to one is handed over still escaped; it takes the host from behind the last '@',
// so a host name that decodes to an '@' is handed over still escaped too.
std::string client_url(const ServerUrl& url, std::string_view user_info, const Credentials& who,
                       std::string_view host, bool literal) {
  std::string out = url.scheme + "://";
  if (url.has_user_info) {
    if (who.user.find(':') != std::string::npos) {
      out.append(user_info);
    } else {
      append_for_connect(out, who.user);
      if (who.has_password) {
        out.push_back(':');
        append_for_connect(out, who.password);
      }
    }
    out.push_back('@');
  }
  if (literal) out.push_back('[');
  out.append(url.host.find('@') != std::string::npos ? host : std::string_view(url.host));
  if (literal) out.push_back(']');
  out.append(":").append(std::to_string(url.port));
  return out;
}

// Parses one piece (already with scheme and port); on failure gives the reason.
bool parse_piece(const std::string& piece, ServerUrl& out, std::string& reason) {
  if (!parse_scheme(piece, out, reason)) return false;
  const Layout l = locate(piece);
  std::string_view user_info;
  const std::string_view host_port(piece.data() + l.host_start, l.host_end - l.host_start);
  if (l.at != std::string_view::npos) {
    user_info = std::string_view(piece).substr(l.start, l.at - l.start);
    out.has_user_info = true;
  }
  std::string_view host;
  std::string_view port;
  bool literal = false;
  if (!parse_host(host_port, out, host, port, literal, reason)) return false;
  if (!parse_port(port, out, reason)) return false;
  Credentials who;
  if (out.has_user_info && !parse_user_info(user_info, who, reason)) return false;
  out.url = client_url(out, user_info, who, host, literal);
  return true;
}

}  // namespace

ServerList parse_server_list(std::string_view text) {
  ServerList list;
  size_t websockets = 0;
  size_t begin = 0;
  while (true) {
    size_t comma = text.find(',', begin);
    std::string_view raw = trim(text.substr(
        begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    std::string piece(raw);
    if (!has_scheme(piece)) piece.insert(0, "nats://");
    piece = with_default_port(std::move(piece));

    ServerUrl url;
    std::string reason;
    if (!parse_piece(piece, url, reason)) {
      list.servers.clear();
      list.status = Status::failure("invalid URL " + quoted(redacted(piece)) + ": " + reason);
      return list;
    }
    if (url.scheme == "ws" || url.scheme == "wss") ++websockets;
    if (url.scheme == "tls" || url.scheme == "wss") list.tls = true;
    list.servers.push_back(std::move(url));

    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  if (websockets != 0 && websockets != list.servers.size()) {
    list.servers.clear();
    list.status = Status::failure("mixing of websocket and non websocket URLs is not allowed");
  }
  return list;
}

}  // namespace framework::natsx
