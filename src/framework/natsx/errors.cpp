/*
 * Turns NATS client statuses and error details into the text the service logs. For a failed
 * connect, the library's detail is stripped of its source location and line end, then worded by
 * status; where the status says little about the cause, the server entry is dialled again to find
 * the reason. Errors reported while a connection is up take a shorter path: the callback collects
 * detail, connection id and subject, and one line goes to standard error as text or JSON. Words
 * from outside are escaped on the way out, not while the text is being put together.
 */
#include "framework/natsx/errors.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "framework/log/console.hpp"
#include "framework/posix.hpp"

namespace framework::natsx {
namespace {

constexpr std::string_view kNoServers = "nats: no servers available for connection";

// nats_GetLastError puts "(file.c:123): " in front of the text.
std::string_view without_location(std::string_view detail) {
  // "(a.c:12): no" has its "): " at 7, so 10 characters go and "no" is left. Text that opens with
  // a parenthesis but has no "): " stays whole.
  if (!detail.empty() && detail.front() == '(') {
    size_t end = detail.find("): ");
    if (end != std::string_view::npos) detail.remove_prefix(end + 3);
  }
  return detail;
}

std::string_view without_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: "::1"
// and 4222 give "[::1]:4222".
std::string target_text(const std::string& host, int port) {
  bool literal = host.find(':') != std::string::npos;
  return (literal ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Dials one entry the way a connection attempt does (every resolved address in turn, 2 seconds
// shared among them) and names what went wrong. Empty when the connection was accepted or
// refused: those leave no error of their own.
std::string dial_error(const ServerUrl& server) {
  std::string host = server.host.empty() ? "localhost" : server.host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* resolved = nullptr;
  std::string port = std::to_string(server.port);
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &resolved);
  const AddrinfoPtr owned(resolved);
  addrinfo* const found = resolved;
  if (rc != 0) {
    // EAI_SYSTEM only says that the reason is in errno; the other codes have their own texts.
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return "cannot resolve " + host + ": " + why;
  }
  int count = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) ++count;
  // Three addresses get 666 ms each. The test for zero keeps an empty list from dividing by zero.
  int share_ms = 2000 / (count == 0 ? 1 : count);

  // Only the last address's failure is kept: a timeout followed by a refusal counts as refused and
  // gives an empty result.
  int last_errno = 0;
  std::string last_target = target_text(host, server.port);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char ip[NI_MAXHOST] = "";
    getnameinfo(a->ai_addr, a->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST);
    last_target = target_text(ip, server.port);
    // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below bounds the
    // wait.
    const UniqueFd socket_fd(
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    const int fd = socket_fd.get();
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int err = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready = poll(&p, 1, share_ms);
        if (ready == 0) {
          err = ETIMEDOUT;
        } else {
          // A finished poll does not tell success from failure; SO_ERROR holds the outcome, 0 when
          // the connection was accepted.
          socklen_t len = sizeof err;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err == 0) return {};
    last_errno = err;
  }
  if (last_errno == ECONNREFUSED || last_errno == 0) return {};
  return "cannot connect to " + last_target + ": " + std::strerror(last_errno);
}

std::string quoted_subject(const char* subject) {
  std::string out = "\"";
  for (const char* p = subject; *p != '\0'; ++p) {
    // Unsigned, because a signed char would make UTF-8 bytes negative and the test below 0x20
    // would escape them. A tab becomes \x09.
    auto u = static_cast<unsigned char>(*p);
    if (*p == '"' || *p == '\\') {
      out.push_back('\\');
      out.push_back(*p);
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out.append(buf);
    } else {
      out.push_back(*p);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string status_text(natsStatus status) {
  switch (status) {
    case NATS_OK:
      return {};
    case NATS_TIMEOUT:
      return "nats: timeout";
    case NATS_NO_RESPONDERS:
      return "nats: no responders available for request";
    case NATS_CONNECTION_CLOSED:
      return "nats: connection closed";
    case NATS_INSUFFICIENT_BUFFER:
      return "nats: outbound buffer limit exceeded";
    case NATS_MAX_PAYLOAD:
      return "nats: maximum payload exceeded";
    case NATS_SLOW_CONSUMER:
      return "nats: slow consumer, messages dropped";
    case NATS_NO_SERVER:
      return std::string(kNoServers);
    default:
      return std::string("nats: ") + natsStatus_GetText(status);
  }
}

namespace {

std::string connect_error_unescaped(natsStatus status, std::string_view detail,
                                    const ServerUrl& last) {
  detail = without_line_end(without_location(detail));
  switch (status) {
    case NATS_PROTOCOL_ERROR: {
      constexpr std::string_view pong = "Expected 'PONG', got '";
      if (detail.starts_with(pong)) {
        // The closing quote hid the server's line end from the first trim. So "X", CR, LF and a
        // quote lose the quote here, then CR LF in the second trim, leaving X.
        std::string_view line = detail.substr(pong.size());
        if (line.ends_with('\'')) line.remove_suffix(1);
        return "nats: expected 'PONG', got '" + std::string(without_line_end(line)) + "'";
      }
      if (detail.find("'INFO'") != std::string_view::npos) {
        return "nats: protocol exception, INFO not received";
      }
      return "nats: " + std::string(detail);
    }
    case NATS_ERR:
    case NATS_NOT_PERMITTED:
      // The server's -ERR, already without its quotes.
      return "nats: " + std::string(detail);
    case NATS_SSL_ERROR:
      return std::string(detail);
    case NATS_NO_SERVER:
    case NATS_SYS_ERROR:
    case NATS_IO_ERROR:
    case NATS_TIMEOUT: {
      // Blocks the caller for name resolution and up to about 2 seconds of dialling. An empty
      // answer (accepted or refused) falls back to the timeout text or to kNoServers.
      std::string dialled = dial_error(last);
      if (!dialled.empty()) return dialled;
      if (status == NATS_TIMEOUT) return status_text(status);
      return std::string(kNoServers);
    }
    default:
      if (!detail.empty()) return "nats: " + std::string(detail);
      return status_text(status);
  }
}

}  // namespace

// Escaping the finished text once covers every branch, the host name from dial_error included.
std::string connect_error_text(natsStatus status, std::string_view detail, const ServerUrl& last) {
  // The server's own lines are quoted in it.
  return log::escape_controls(connect_error_unescaped(status, detail, last));
}

// The subject is escaped by quoted_subject, so the final line feed is the only control byte.
// "nats: timeout", 7 and "a.b" give: nats: timeout on connection [7] for subscription on "a.b".
std::string async_error_line(std::string_view text, uint64_t cid, const char* subject) {
  // The text may hold the server's words.
  std::string line = log::escape_controls(text);
  line.append(" on connection [").append(std::to_string(cid)).append("]");
  if (subject != nullptr) line.append(" for subscription on ").append(quoted_subject(subject));
  line.push_back('\n');
  return line;
}

void write_async_error_line(std::string_view text, uint64_t cid, const char* subject) {
  if (!log::enabled(log::Level::Error)) return;
  if (!log::json_lines()) return log::write_err(async_error_line(text, cid, subject));
  // The text goes in unescaped, since JsonLine escapes values itself; doing both would double the
  // backslashes.
  log::JsonLine line(log::Level::Error, text);
  line.integer("connection", static_cast<int64_t>(cid));
  if (subject != nullptr) line.text("subscription", subject);
  log::json_err(line);
}

std::string async_error_text(natsStatus status, std::string_view detail) {
  detail = without_line_end(without_location(detail));
  // Only a permission error takes its words from the detail; any other status ignores it and uses
  // the fixed text.
  if (status == NATS_NOT_PERMITTED && !detail.empty()) return "nats: " + std::string(detail);
  return status_text(status);
}

void write_async_error(natsConnection* nc, natsSubscription* sub, natsStatus err,
                       void* /*unused*/) {
  // Both values start with a default in case the library sets nothing; a null detail must become
  // "" below, as a string_view cannot be built from null.
  const char* detail = nullptr;
  natsConnection_GetLastError(nc, &detail);
  uint64_t cid = 0;
  natsConnection_GetClientID(nc, &cid);
  const char* subject = sub != nullptr ? natsSubscription_GetSubject(sub) : nullptr;
  write_async_error_line(async_error_text(err, detail != nullptr ? detail : ""), cid, subject);
}

}  // namespace framework::natsx
