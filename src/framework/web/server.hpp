// The HTTP/1.1 (and 1.0) server: an io_context per I/O thread, a coroutine per connection that
// reads requests one after another, runs each as an Exchange (exchange.hpp) through the route
// table and writes its answer, for as long as the client keeps the connection and within the
// time limits of ServerOptions. No TLS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/status.hpp"
#include "framework/web/cors.hpp"
#include "framework/web/router.hpp"

namespace framework::web {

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
  // The origins whose pages may read the answers (cors.hpp); none by default.
  CorsOrigins cors;
  // Runs each I/O thread's io_context; by default run_io_context(ctx). The service wraps it to
  // host storage work on the I/O threads.
  std::function<void(asio::io_context& ctx)> io_thread;
  // Runs on the I/O thread after each answer is written (or given up): the route reached
  // (nullptr: none), the envelope's Code or else the HTTP status, and the time from the first
  // byte of the request. Quick and thread-safe; empty: nothing runs.
  std::function<void(const Router::Route* route, unsigned code, std::chrono::nanoseconds took)>
      on_answered;
};

// Runs an I/O thread's io_context until it is stopped. An exception that escapes a handler is
// logged as a critical entry with its stack, and the thread serves on.
void run_io_context(asio::io_context& ctx);

// Raises the soft limit of open files to the hard limit; gives the limit then in force (0 when
// it cannot be read).
std::size_t raise_open_file_limit();

class Server {
 public:
  // router must outlive the server.
  Server(ServerOptions options, const Router& router);
  // Stops serving and joins the threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on all interfaces; port 0 lets the system choose one (see port()).
  Status listen(uint16_t port);
  uint16_t port() const;
  // Starts accepting; the I/O runs on that many threads.
  void start(unsigned threads);
  // Blocks until the listener fails and gives that failure.
  Status wait();
  // Stops all I/O and joins the threads.
  void stop();
  // Connections open at the moment.
  std::size_t connections() const;

  // Winds down, from any thread, once started: the listener closes, connections waiting for
  // their next request close, and each request already begun is finished and answered with
  // its connection closed after it. The threads keep running; connections() reaches 0 when
  // all is done.
  void begin_drain();
  bool draining() const;
  // Requests whose head has been read and whose answer is not yet written, and answers written
  // (or attempted) since start, over all I/O threads.
  std::size_t requests_in_progress() const;
  std::uint64_t requests_answered() const;

  // Opens the listener on all interfaces at the options' port (0 means the standard port 80),
  // starts the options' threads and serves until the listener fails; gives that failure
  // (e.g. "listen tcp :8080: bind: address already in use").
  Status serve();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework::web
