#include "framework/admin/listener.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "framework/ascii.hpp"
#include "framework/asio.hpp"
#include "framework/log/console.hpp"

namespace framework::admin {

namespace log = framework::log;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

namespace {

constexpr std::size_t kMaxHead = 8 << 10;
constexpr std::size_t kReadSize = 4 << 10;
constexpr std::size_t kMaxReason = 512;
// Before a close, what the client still sends is read and dropped for a while (at most this
// much), so that the close does not reset the connection before the client has the answer.
constexpr std::size_t kLingerLimit = 64 << 10;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kMetricsText = "text/plain; version=0.0.4; charset=utf-8";

// System error texts in lower case, as in the service's other listener errors.
std::string error_text(const beast::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = to_lower(text[0]);
  return text;
}

// The exception being handled, within a catch block.
std::string current_error() {
  try {
    throw;
  } catch (const std::exception& e) {
    return log::escape_controls(e.what());
  } catch (...) {
    return "unknown error";
  }
}

// A readiness reason as one short line of text.
std::string reason_line(std::string_view message) {
  message = message.substr(0, message.find_first_of("\r\n"));
  if (message.empty()) return "not ready";
  return log::escape_controls(message.substr(0, kMaxReason));
}

Response plain(http::status status, unsigned version, std::string body,
               std::string_view type = kPlainText) {
  Response res{status, version};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

// One admin connection. It is listed in live while it exists, so that stop() can close it and the
// accept loop can count it and make room.
struct Connection {
  Connection(tcp::socket socket, std::set<Connection*>& list)
      : stream(std::move(socket)), live(list) {
    live.insert(this);
  }
  ~Connection() { live.erase(this); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  beast::tcp_stream stream;
  std::set<Connection*>& live;
  // Since when it waits for its next request (from its accept, or its last answer), unless a
  // request's answer is being made or written.
  std::chrono::steady_clock::time_point waiting_since = std::chrono::steady_clock::now();
  bool answering = false;
  bool closed = false;  // to make room; its coroutine ends at its next step
};

// A coroutine's end: an exception that escaped it is logged, and the listener goes on.
void log_failure(std::string_view what, const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    log::entry(log::Level::Error, "[ADMIN] " + std::string(what) + " failed: " + current_error());
  }
}

}  // namespace

struct Listener::Impl {
  Impl(Options opts, Metrics& m, Readiness r)
      : options(std::move(opts)), metrics(m), readiness(std::move(r)) {}

  Options options;
  Metrics& metrics;
  Readiness readiness;

  // Touched only on the listener's thread (and by connections destroyed with the io_context,
  // which therefore comes after these).
  std::set<Connection*> live;
  bool stopping = false;
  std::string last_accept_error;

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer backoff{ioc};

  std::mutex control;  // start() and stop()
  bool started = false;
  std::thread thread;
  std::atomic<uint16_t> bound{0};

  asio::awaitable<void> accept_loop();
  void make_room();
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
  Response answer(const http::request<http::empty_body>& req);
  static asio::awaitable<void> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         http::request_parser<http::empty_body>& parser,
                                         beast::error_code& ec);
  asio::awaitable<void> linger_and_close(beast::tcp_stream& stream) const;
  void shutdown();
  void run();
};

asio::awaitable<void> Listener::Impl::accept_loop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping || ec == asio::error::operation_aborted) co_return;
    bool wait = false;
    if (ec) {
      // Out of descriptors or memory, or a connection reset before it was taken: the same error
      // is logged once until another one comes or an accept succeeds.
      const std::string text = error_text(ec);
      if (text != last_accept_error) {
        log::entry(log::Level::Warning, "[ADMIN] accept: " + text);
        last_accept_error = text;
      }
      wait = true;
    } else {
      last_accept_error.clear();
      try {
        make_room();
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<Connection>(std::move(socket), live);
        asio::co_spawn(ioc, serve(std::move(connection)),
                       [](const std::exception_ptr& e) { log_failure("connection", e); });
      } catch (...) {
        log::entry(log::Level::Error, "[ADMIN] accept: " + current_error());
        wait = true;
      }
    }
    if (wait) {
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopping) co_return;
    }
  }
}

// A new connection is always taken, so that a health check is answered whatever the other
// clients do: at the limit, the connection that has waited longest for a request (or for the
// rest of its head) is closed to make room, before any that is being answered.
void Listener::Impl::make_room() {
  if (options.max_connections == 0) return;
  std::size_t open = 0;
  for (const Connection* c : live) open += c->closed ? 0 : 1;
  while (open >= options.max_connections) {
    Connection* oldest = nullptr;
    for (Connection* c : live) {
      if (c->closed) continue;
      if (oldest == nullptr || std::pair(c->answering, c->waiting_since) <
                                   std::pair(oldest->answering, oldest->waiting_since)) {
        oldest = c;
      }
    }
    oldest->closed = true;
    oldest->stream.close();
    --open;
  }
}

asio::awaitable<void> Listener::Impl::serve(std::shared_ptr<Connection> connection) {
  beast::tcp_stream& stream = connection->stream;
  beast::flat_buffer buffer(kMaxHead + kReadSize);
  for (;;) {
    beast::error_code ec;
    if (stopping || connection->closed) co_return;
    connection->waiting_since = std::chrono::steady_clock::now();
    connection->answering = false;
    if (buffer.size() == 0) {
      stream.expires_after(options.idle_timeout);
      const std::size_t n = co_await stream.async_read_some(
          buffer.prepare(kReadSize), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || stopping) co_return;  // closed, idle too long, or the listener stops
      buffer.commit(n);
    }
    http::request_parser<http::empty_body> parser;
    stream.expires_after(options.request_timeout);
    co_await read_head(stream, buffer, parser, ec);
    if (stopping || connection->closed) co_return;
    connection->answering = true;
    Response res;
    bool keep = false;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      res = plain(http::status::request_header_fields_too_large, 11, "request head too large");
    } else if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
               ec == http::error::partial_message || ec == asio::error::eof ||
               ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      co_return;
    } else if (ec) {
      res = plain(http::status::bad_request, 11, "malformed request");
    } else {
      const http::request<http::empty_body>& req = parser.get();
      const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
      if (has_body) {
        res = plain(http::status::payload_too_large, req.version(), "request body not accepted");
      } else {
        res = answer(req);
        keep = req.keep_alive();
      }
    }
    res.keep_alive(keep);
    res.prepare_payload();
    const bool head = !ec && parser.get().method() == http::verb::head;
    if (head) res.body().clear();  // Content-Length stays that of the GET answer
    stream.expires_after(options.request_timeout);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopping) co_return;
    if (!keep) {
      co_await linger_and_close(stream);
      co_return;
    }
  }
}

// Beast 1.74 holds its header limit against what it has not parsed yet (and its own read loop
// keeps the limit of its first call), so a head that came in several reads could outgrow it:
// before each step the limit is what is left of kMaxHead.
asio::awaitable<void> Listener::Impl::read_head(beast::tcp_stream& stream,
                                                beast::flat_buffer& buffer,
                                                http::request_parser<http::empty_body>& parser,
                                                beast::error_code& ec) {
  std::size_t used = 0;
  for (;;) {
    if (buffer.size() > 0) {
      parser.header_limit(static_cast<std::uint32_t>(kMaxHead - used));
      const std::size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      used += n;
      if (ec != http::error::need_more) co_return;  // the head, or what is wrong with it
      ec = {};
      if (used >= kMaxHead) {
        ec = http::error::header_limit;
        co_return;
      }
    }
    const std::size_t n = co_await stream.async_read_some(
        buffer.prepare(kReadSize), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::eof) ec = http::error::partial_message;
    if (ec) co_return;
  }
}

asio::awaitable<void> Listener::Impl::linger_and_close(beast::tcp_stream& stream) const {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::size_t dropped = 0;
  std::array<char, kReadSize> sink{};
  stream.expires_after(kLingerTime);
  while (!ec && !stopping && dropped < kLingerLimit) {
    dropped += co_await stream.async_read_some(asio::buffer(sink),
                                               asio::redirect_error(asio::use_awaitable, ec));
  }
  stream.close();
}

Response Listener::Impl::answer(const http::request<http::empty_body>& req) {
  const unsigned version = req.version();
  std::string_view path = req.target();
  path = path.substr(0, path.find('?'));
  if (path != "/healthz" && path != "/readyz" && path != "/metrics") {
    return plain(http::status::not_found, version, "not found");
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    Response res = plain(http::status::method_not_allowed, version, "method not allowed");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  try {
    if (path == "/healthz") return plain(http::status::ok, version, "ok");
    if (path == "/readyz") {
      const Status ready = readiness ? readiness() : Status{};
      if (ready.ok()) return plain(http::status::ok, version, "ready");
      return plain(http::status::service_unavailable, version, reason_line(ready.message()));
    }
    return plain(http::status::ok, version, metrics.scrape(), kMetricsText);
  } catch (...) {
    const std::string error = current_error();
    log::entry(log::Level::Error, "[ADMIN] " + std::string(path) + ": " + error);
    if (path == "/readyz") {
      return plain(http::status::service_unavailable, version,
                   reason_line("readiness check: " + error));
    }
    return plain(http::status::internal_server_error, version, "internal error");
  }
}

void Listener::Impl::shutdown() {
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  backoff.cancel();
  for (Connection* c : live) c->stream.close();
}

void Listener::Impl::run() {
  ::pthread_setname_np(::pthread_self(), "admin");
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      // What was interrupted is gone with its handler; the listener serves on.
      log::entry(log::Level::Error, "[ADMIN] handler failed: " + current_error());
    }
  }
}

Listener::Listener(Options options, Metrics& metrics, Readiness readiness)
    : impl_(std::make_unique<Impl>(std::move(options), metrics, std::move(readiness))) {}

Listener::~Listener() {
  stop();
}

Status Listener::start() {
  Impl& impl = *impl_;
  const std::lock_guard lock(impl.control);
  std::string host = impl.options.address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const bool v6 = host.find(':') != std::string::npos;
  const std::string where =
      "admin listener " + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(impl.options.port);
  if (impl.started) return Status::failure(where + ": already started");
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return Status::failure(where + ": address: not an IP address");
  const tcp::endpoint endpoint(address, impl.options.port);
  auto fail = [&impl, &where](std::string_view step, const beast::error_code& error) {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    return Status::failure(where + ": " + std::string(step) + ": " + error_text(error));
  };
  impl.acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("socket", ec);
  impl.acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  impl.bound = impl.acceptor.local_endpoint(ec).port();
  try {
    asio::co_spawn(impl.ioc, impl.accept_loop(),
                   [](const std::exception_ptr& e) { log_failure("accept loop", e); });
    impl.thread = std::thread([&impl] { impl.run(); });
  } catch (...) {
    const std::string error = current_error();
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.bound = 0;
    return Status::failure(where + ": thread: " + error);
  }
  impl.started = true;
  return {};
}

void Listener::stop() {
  Impl& impl = *impl_;
  const std::lock_guard lock(impl.control);
  if (!impl.thread.joinable()) return;
  asio::post(impl.ioc, [&impl] { impl.shutdown(); });
  impl.thread.join();
}

uint16_t Listener::port() const {
  return impl_->bound.load();
}

}  // namespace framework::admin
