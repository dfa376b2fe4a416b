// The HTTP/1.1 (and 1.0) server: an io_context per I/O thread, a coroutine per
// connection that reads requests one after another, dispatches each through the route table and
// writes its answer, for as long as the client keeps the connection. No limit on connections,
// no time-outs, no TLS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/web/context.hpp"

namespace framework::web {

class Server {
 public:
  // router must outlive the server.
  Server(ServerOptions options, const Router& router);
  // Stops serving and joins the threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on all interfaces; port 0 lets the system choose one (see port()).
  // Gives the error text, empty on success.
  [[nodiscard]] std::string listen(uint16_t port);
  uint16_t port() const;
  // Starts accepting; the I/O runs on that many threads.
  void start(unsigned threads);
  // Blocks until the listener fails and gives its error text.
  std::string wait();
  // Stops all I/O and joins the threads.
  void stop();
  // Connections open at the moment.
  std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework::web
