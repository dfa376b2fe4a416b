// The admin listener: a small HTTP/1.1 server of its own (its own io_context on its own thread,
// so it never takes time from the service's I/O threads) that answers
//
//   GET /healthz   200 "ok" while the process serves
//   GET /readyz    200 "ready", or 503 with the readiness check's one-line reason
//   GET /metrics   200, the metrics in the Prometheus text format 0.0.4
//
// HEAD is answered like GET without the body. Another method on one of these paths gets 405
// (Allow: GET, HEAD); any other path 404, whatever the method. A request may not have a body
// (413, and the connection is closed without reading it); a head over 8 KiB gets 431 and a head
// that cannot be parsed 400, both closing the connection. A new connection is always taken, and
// served beside the others: at max_connections the one that has waited longest for its next
// request, or for the rest of its head, is closed to make room (one being answered only when
// all are), so that idle or slow clients cannot keep a health check out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/admin/metrics.hpp"
#include "framework/status.hpp"

namespace framework::admin {

// Whether the service can take requests now; a failure's message is the reason given by
// /readyz (one line, e.g. "nats: disconnected", "draining"). It runs on the listener's thread for
// every /readyz request, so it must be quick and thread-safe. An empty function: always ready.
using Readiness = std::function<framework::Status()>;

struct ListenerOptions {
  // An IPv4 or IPv6 literal ("127.0.0.1", "::1" or "[::1]", "0.0.0.0", "::"); no host names.
  std::string address = "127.0.0.1";
  uint16_t port = 0;                 // 0: the system chooses (see Listener::port())
  std::size_t max_connections = 16;  // admin connections open at once (see above); 0: no limit
  // How long a connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // How long a request head may take from its first byte, and an answer to be written.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
};

class Listener {
 public:
  using Options = ListenerOptions;

  // metrics must outlive the listener.
  Listener(Options options, Metrics& metrics, Readiness readiness);
  // Stops and joins the thread.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds the address and port and starts serving on the listener's thread. A failure names the
  // address, the step and the system's error, e.g.
  // "admin listener 127.0.0.1:9100: bind: address already in use". Only once per listener.
  Status start();
  // Closes the listener and every admin connection and joins the thread; a request being
  // answered is cut. Idempotent.
  void stop();
  // The bound port (after a successful start), else 0.
  uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework::admin
