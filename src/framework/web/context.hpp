// What a handler sees of a request and how it answers, the route table, and the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/asio.hpp"
#include "framework/web/params.hpp"
#include "framework/web/route.hpp"

namespace framework::web {

// One per request; lives while the handler runs. The request's headers must outlive it.
class Context {
 public:
  Context(std::string_view method, std::string_view path, const http::fields& headers)
      : method_(method), path_(path), headers_(&headers) {}

  std::string_view method() const { return method_; }
  // The decoded URL path.
  std::string_view path() const { return path_; }
  // The collected request parameters.
  const Params& params() const { return params_; }
  Params& mutable_params() { return params_; }
  // The first valid cookie of that name from the Cookie headers (RFC 6265 syntax, one pair of
  // enclosing quotes removed); "" when none is valid.
  std::string cookie(std::string_view name) const;
  // The first value of a request header; "" when absent.
  std::string_view header(std::string_view name) const;

  // The request target as sent and the client address; "" unless the server set them.
  std::string_view uri() const { return uri_; }
  std::string_view client_address() const { return client_; }
  void set_origin(std::string_view uri, std::string_view client) {
    uri_ = uri;
    client_ = client;
  }

  // The handler's one answer; Server and exact Content-Length are added, HEAD sends no body.
  // Only the first call counts. A status outside 100 to 999 throws std::invalid_argument.
  void respond(unsigned status, std::string_view content_type, std::string body);

  bool answered() const { return answered_; }
  // 200 when nothing was answered.
  unsigned status() const { return answered_ ? status_ : 200; }
  std::string_view content_type() const { return content_type_; }
  const std::string& body() const { return body_; }
  // Replaces whatever was answered (the server's own pages).
  void replace_answer(unsigned status, std::string_view content_type, std::string body);

 private:
  std::string_view method_;
  std::string_view path_;
  const http::fields* headers_;
  std::string_view uri_;
  std::string_view client_;
  Params params_;
  bool answered_ = false;
  unsigned status_ = 200;
  std::string content_type_;
  std::string body_;
};

using Handler = std::function<asio::awaitable<void>(Context&)>;

// The route table: written once at start-up, read-only while serving.
class Router {
 public:
  struct Route {
    std::string path;
    Handler handler;
  };

  // Every request method reaches the handler; a path added twice keeps its first handler.
  void add(std::string path, Handler handler);
  // The route a decoded URL path reaches (matching rules in route.hpp), or nullptr.
  const Route* match(std::string_view path) const;

 private:
  RouteTree tree_;
  std::vector<Route> routes_;
};

struct ServerOptions {
  std::string server_name;  // sent as the Server header of every answer
  std::string app_name;     // shown on the failed-handler page
  int64_t port = 0;
  unsigned threads = 1;
  // Time limits of a connection; zero: none. A request head must be complete this long after
  // its first byte; a body being read or an answer being written may go this long without
  // progress; a connection may wait this long for its next request.
  std::chrono::seconds read_header_timeout{30};
  std::chrono::seconds io_timeout{60};
  std::chrono::seconds idle_timeout{120};
  // At most this many connections at once (zero: no limit); more wait in the listener's backlog
  // until one ends, so that the descriptors the service needs for its own work stay free.
  std::size_t max_connections = 0;
  // Runs each I/O thread's io_context; by default run_io_context(ctx). The service wraps it to
  // host storage work on the I/O threads.
  std::function<void(asio::io_context& ctx)> io_thread;
};

// Runs an I/O thread's io_context until it is stopped. An exception that escapes a handler is
// logged as a critical entry with its stack, and the thread serves on.
void run_io_context(asio::io_context& ctx);

// Raises the soft limit of open files to the hard limit; gives the limit then in force (0 when
// it cannot be read).
std::size_t raise_open_file_limit();

// Opens the listener on all interfaces (port 0 means the standard port 80) and serves until it
// fails; gives the error text (e.g. "listen tcp :8080: bind: address already in use").
std::string serve(const ServerOptions& options, const Router& router);

}  // namespace framework::web
