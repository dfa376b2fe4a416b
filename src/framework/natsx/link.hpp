// The NATS link: one client connection with its reply table and its publisher, and asynchronous
// request and reply over it.
//
// The client connection gets one reply subscription, "_INBOX.<22 letters and digits>.*", made by
// its first request; every request publishes with the reply subject of that prefix plus 8 random
// letters and digits, and waits in a table under those 8 characters. The client's delivery
// thread only matches a reply to its waiter and posts it to the waiting coroutine's executor, so
// no thread of the client and no I/O thread ever blocks on a reply.
//
// The client reconnects by itself while it can, but it closes a connection for good in some
// cases (twice in a row refused by the server's authorization). The link then opens a new client
// connection every 2 seconds until one succeeds; requests and the publisher go on over it.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/asio.hpp"
#include "framework/natsx/handles.hpp"
#include "framework/natsx/publisher.hpp"

namespace framework::natsx {

struct RequestResult {
  // NATS_OK, NATS_TIMEOUT, NATS_NO_RESPONDERS, NATS_CONNECTION_CLOSED, or the publish error.
  natsStatus status = NATS_OK;
  std::string payload;  // the reply's payload when status is NATS_OK
  // When the reply reached the client's delivery thread, in builds that time requests
  // (framework/phases.hpp); else 0.
  int64_t replied_at = 0;

  bool ok() const { return status == NATS_OK; }
  // "nats: timeout", "nats: no responders available for request", ...
  std::string error() const;
};

// What a flush achieved: NATS_OK when the server confirmed everything sent before it, else the
// last failure, with the messages known to be still undelivered (held back, or kept by the
// client for its next connection).
struct FlushResult {
  natsStatus status = NATS_OK;
  long undelivered = 0;
};

class Connection {
 public:
  // Not yet open: requests fail at once and publishes are refused (NATS_INVALID_ARG).
  Connection();
  // Closes the link, waits until the client has reported every connection closed, and stops
  // the publisher after it has handed over what it holds.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects once with `options`, to which it adds its own callbacks (closed, disconnected,
  // reconnected, asynchronous errors) and writing each message as it is published; it keeps
  // them for the connections that replace one the client closes. Gives the client's status; on
  // failure nats_GetLastError holds the client's detail and the link stays unopened. Call once.
  natsStatus open(OptionsPtr options);

  // Closes for good, by our own wish: no new connection follows, waiting requests fail at once.
  void close();

  // Until deadline: waits for the publisher to hand over what it holds and for the server to
  // confirm what was sent (a ping answered), trying again while the connection is down. While
  // it is down with nothing held back or kept for the next connection, there is nothing to wait
  // for: success at once.
  FlushResult flush(std::chrono::steady_clock::time_point deadline);

  // The client connection in use: the newest one, even while it is closed and another is being
  // opened; null before open.
  natsConnection* client() const { return client_.load(std::memory_order_acquire); }

  // Fire-and-forget on the connection in use (see Publisher::publish).
  void publish(const char* subject, std::string_view payload,
               std::function<void(natsStatus)> on_failure = {});
  Publisher& publisher() { return publisher_; }
  // Whether the connection in use is up, as its callbacks last told; reconnects so far.
  bool connected() const { return publisher_.up(); }
  uint64_t reconnects() const { return reconnects_.load(std::memory_order_relaxed); }

  struct Waiter;
  // Starts the request of a waiter that request() made; see request(). Whatever fails (for
  // want of memory too) completes the waiter.
  void start(const std::shared_ptr<Waiter>& w, std::string_view subject, std::string_view payload,
             std::chrono::milliseconds timeout) noexcept;

 private:
  struct Session;

  static void on_closed(natsConnection* nc, void* closure);
  static void on_disconnected(natsConnection* nc, void* closure);
  static void on_reconnected(natsConnection* nc, void* closure);
  static void on_async_error(natsConnection* nc, natsSubscription* sub, natsStatus err,
                             void* closure);
  static void on_reply(natsConnection* nc, natsSubscription* sub, natsMsg* raw, void* closure);

  // The session of nc, or null; takes mutex_.
  Session* session_of(natsConnection* nc);
  // A new session over nc, made the one in use; with mutex_ held.
  natsStatus install(ConnectionPtr nc);
  natsStatus subscribe(Session* s);
  void rebuild();
  // Starts the thread that replaces a connection the client closed, unless it runs already;
  // without memory for it, a later call tries again.
  void start_rebuilder() noexcept;

  std::atomic<natsConnection*> client_{nullptr};
  std::atomic<Session*> current_{nullptr};
  std::atomic<uint64_t> reconnects_{0};

  // Guards what follows, and each session's subscription.
  std::mutex mutex_;
  std::condition_variable changed_;
  // Every client connection ever opened, newest last. Kept until the link ends: the client may
  // still call a reply callback after its subscription is gone, and a message held back for a
  // closed connection still names it.
  std::vector<std::unique_ptr<Session>> sessions_;
  OptionsPtr options_;
  bool closing_ = false;
  bool rebuild_wanted_ = false;
  std::once_flag rebuild_started_;
  std::thread rebuilder_;

  // After sessions_: it is stopped before any client connection is destroyed.
  Publisher publisher_{client_};
};

// Publishes payload on subject with a fresh reply subject and completes with the first reply,
// or with an error: after `timeout` (NATS_TIMEOUT), at once on the no-responders status, at once
// when the connection closes for good (NATS_CONNECTION_CLOSED, also for a request made while a
// new one is being opened), at once when the publish fails. A reply that comes later, or a
// second one, is dropped. Safe from any number of coroutines and threads at once. An allocation
// that fails on the way, ours or the client's, is thrown (std::bad_alloc, or what failed) as
// in any other coroutine: never a status that would read as a refusal.
[[nodiscard]] asio::awaitable<RequestResult> request(Connection& link, std::string_view subject,
                                                     std::string_view payload,
                                                     std::chrono::milliseconds timeout);

}  // namespace framework::natsx
