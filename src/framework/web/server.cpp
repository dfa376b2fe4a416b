#include "framework/web/server.hpp"

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/stacktrace.hpp>

#include "framework/ascii.hpp"
#include "framework/log/console.hpp"
#include "framework/post_room.hpp"
#include "framework/web/exchange.hpp"
#include "framework/web/pages.hpp"
#include "framework/web/request_parser.hpp"

namespace framework::web {

namespace log = framework::log;
using tcp = asio::ip::tcp;

namespace {

// Before closing, what the client still sends is read for a while, so that the close does not
// reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::uint64_t kLingerLimit = 4 << 20;
constexpr std::size_t kMaxHeadRead = 64 << 10;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// System error texts in the lower-case form the listener's error text uses.
std::string error_text(const beast::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = to_lower(text[0]);
  return text;
}

bool is_retryable_accept_error(const beast::error_code& ec) {
  if (ec.category() != beast::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Stack traces are symbolised by helper processes, far too slow for an I/O thread: frames are
// captured where the failure is caught and turned into text on a thread of the server's own.
// Each of its contexts names that thread, for the failures that reach run_io_context.
struct TraceThreadOf : asio::execution_context::service {
  // Asio tells services apart by the address of such a member.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
  static inline asio::execution_context::id id;
  explicit TraceThreadOf(asio::execution_context& c) : service(c) {}
  void shutdown() override {}
  asio::thread_pool* thread = nullptr;
};

// A stack on its way to the trace thread and back. Both posts are made in its room: once it
// exists, nothing on the way allocates but the text itself, so a failure (of memory, or of a
// thread) can neither end the process nor lose the coroutine that waits.
struct TraceJob {
  using Handler = asio::async_result<std::decay_t<decltype(asio::use_awaitable)>,
                                     void(std::exception_ptr, std::string)>::handler_type;
  explicit TraceJob(boost::stacktrace::stacktrace t) : frames(std::move(t)) {}
  boost::stacktrace::stacktrace frames;
  std::string text;
  std::optional<Handler> handler;
  PostRoom room;
};

// The text of a stack, one frame a line; empty when there is no memory or thread to make it.
asio::awaitable<std::string> trace_text(asio::thread_pool& trace_thread,
                                        boost::stacktrace::stacktrace trace) {
  std::shared_ptr<TraceJob> job;
  asio::thread_pool* pool = &trace_thread;
  try {
    job = std::make_shared<TraceJob>(std::move(trace));
  } catch (...) {
    co_return std::string();
  }
  // GCC 12 destroys a temporary with a destructor inside a co_await operand twice: the
  // initiation is named, and holds only trivially copyable pointers; the job stays this
  // coroutine's meanwhile.
  const std::shared_ptr<TraceJob>* owner = &job;
  auto initiation = [owner, pool](auto handler) {
    std::shared_ptr<TraceJob> job = *owner;
    job->handler.emplace(std::move(handler));
    asio::post(*pool, in_room(job->room, [job] {
      try {
        job->text = boost::stacktrace::to_string(job->frames);
      } catch (...) {
        job->text.clear();
      }
      TraceJob& j = *job;
      post_in(j.room, asio::get_associated_executor(*j.handler), [job] {
        TraceJob::Handler resume = std::move(*job->handler);
        std::move(resume)(std::exception_ptr{}, std::move(job->text));
      });
    }));
  };
  static_assert(std::is_trivially_copyable_v<decltype(initiation)>);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, std::string)>(
      initiation, asio::use_awaitable);
}

// Whether what a handler threw says that memory, or a thread, could not be had.
bool out_of_resources(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::system_error& s) {
    return s.code() == std::errc::resource_unavailable_try_again ||
           s.code() == std::errc::not_enough_memory;
  } catch (const boost::system::system_error& s) {
    return s.code() == boost::system::errc::resource_unavailable_try_again ||
           s.code() == boost::system::errc::not_enough_memory;
  } catch (...) {
    return false;
  }
}

// An exception caught: its text, and the stack where it was caught.
struct Failure {
  std::string error;
  boost::stacktrace::stacktrace trace;
};

// The exception being handled, within a catch block.
Failure current_failure() {
  try {
    throw;
  } catch (const std::exception& e) {
    return Failure{e.what(), {}};
  } catch (...) {
    return Failure{"unknown error", {}};
  }
}

// One critical entry per frame of a stack trace.
void log_frames(std::string_view stack) {
  while (!stack.empty()) {
    const std::size_t nl = stack.find('\n');
    std::string_view frame = stack.substr(0, nl);
    stack = nl == std::string_view::npos ? std::string_view{} : stack.substr(nl + 1);
    while (frame.starts_with(' ')) frame.remove_prefix(1);
    if (!frame.empty()) log::entry(log::Level::Critical, frame);
  }
}

// Ends the pending socket operation of a connection once its deadline has passed. The deadline
// moves with every step (a byte of a head, a read or write that made progress), so the one timer
// is set again only when it fires before the deadline or the deadline comes sooner.
class Watchdog {
 public:
  explicit Watchdog(std::shared_ptr<tcp::socket> socket)
      : state_(std::make_shared<State>(std::move(socket))) {}
  ~Watchdog() {
    state_->deadline = Clock::time_point::max();
    try {
      state_->timer.cancel();
    } catch (const std::exception&) {
      // Its wait ends at its time instead and finds no deadline.
    }
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Zero: no limit.
  void expire_after(std::chrono::seconds limit) {
    expire_at(limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max());
  }
  void expire_at(Clock::time_point deadline) {
    state_->deadline = deadline;
    if (deadline < state_->armed) arm(state_, deadline);
  }
  void off() { state_->deadline = Clock::time_point::max(); }

 private:
  struct State {
    explicit State(std::shared_ptr<tcp::socket> s)
        : socket(std::move(s)), timer(socket->get_executor()) {}
    std::shared_ptr<tcp::socket> socket;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armed = Clock::time_point::max();  // when the pending wait ends
  };

  // The wait holds the state, so that it may end after the connection is gone.
  static void arm(const std::shared_ptr<State>& state, Clock::time_point when) {
    state->armed = when;
    state->timer.expires_at(when);
    state->timer.async_wait([state](const beast::error_code& ec) {
      if (ec) return;  // set again, or the connection ended
      state->armed = Clock::time_point::max();
      if (state->deadline == Clock::time_point::max()) return;
      if (Clock::now() < state->deadline) return arm(state, state->deadline);
      beast::error_code ignored;
      state->socket->cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

class Connection;

// The connections of one I/O thread, touched by that thread alone, and its request counts.
struct Shard {
  explicit Shard(asio::io_context& c) : context(c) {}
  asio::io_context& context;
  std::list<Connection*> connections;
  // Read by other threads (the drain); written by this one only.
  std::atomic<std::size_t> in_progress{0};
  std::atomic<std::uint64_t> answered{0};

  // Ends every connection that waits for its next request; on the shard's thread.
  void close_idle();
};

// What every connection of a server reads (options, routes) and counts itself in.
struct ServerState {
  ServerState(ServerOptions opts, const Router& r) : options(std::move(opts)), router(r) {
    // The name goes into every answer's head: a line break in it would split the header.
    std::erase_if(options.server_name, [](char c) { return c == '\r' || c == '\n'; });
  }
  ServerOptions options;
  const Router& router;
  std::atomic<std::size_t> live{0};
  // Set once by the drain, before any shard is told to close its idle connections.
  std::atomic<bool> draining{false};
  // Turns a failed handler's stack into text; it starts with the server, while there is memory
  // for its stack, rather than with the first failure, which may be for want of it.
  asio::thread_pool trace_thread{1};
};

// A request from its head to its answer, counted in its shard.
class InProgress {
 public:
  explicit InProgress(Shard& shard) : shard_(shard) { bump(shard_.in_progress, 1); }
  ~InProgress() {
    bump(shard_.in_progress, -1);
    bump(shard_.answered, 1);
  }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  // Only the shard's thread writes: a plain load and store, no read-modify-write.
  template <class T>
  static void bump(std::atomic<T>& n, int by) {
    n.store(n.load(std::memory_order_relaxed) + static_cast<T>(by), std::memory_order_relaxed);
  }
  Shard& shard_;
};

// One connection: requests read and answered one after another, each an Exchange.
class Connection {
 public:
  Connection(ServerState& server, Shard& shard, tcp::socket socket)
      : server_(server),
        shard_(shard),
        socket_(std::make_shared<tcp::socket>(std::move(socket))),
        watchdog_(socket_),
        where_(shard.connections.insert(shard.connections.end(), this)) {
    beast::error_code ec;
    const tcp::endpoint peer = socket_->remote_endpoint(ec);
    if (!ec) {
      asio::ip::address address = peer.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      }
      peer_ = address.to_string();
    }
  }
  ~Connection() { shard_.connections.erase(where_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> run();
  // Ends the wait for the next request, if that is what the connection does.
  void close_if_idle() {
    beast::error_code ignored;
    if (idle_) socket_->cancel(ignored);
  }

 private:
  asio::awaitable<bool> serve_one();
  asio::awaitable<beast::error_code> read_head(RequestParser& parser);
  asio::awaitable<void> read_body(Exchange& x, RequestParser& parser);
  asio::awaitable<beast::error_code> read_some(std::size_t most);
  asio::awaitable<beast::error_code> read_body_step(RequestParser& parser);
  asio::awaitable<void> run_handler(Exchange& x, const Router::Route& route);
  asio::awaitable<bool> write_answer(std::string_view head, std::string_view body);
  asio::awaitable<void> measure(BodySource& source);
  asio::awaitable<bool> write_pieces(std::string_view head, BodySource& source);
  asio::awaitable<void> close();

  ServerState& server_;
  Shard& shard_;
  // Shared with the timer that ends the last read before closing, and with the watchdog.
  std::shared_ptr<tcp::socket> socket_;
  Watchdog watchdog_;
  std::list<Connection*>::iterator where_;
  bool idle_ = false;                          // waiting for the first byte of a request
  std::uint64_t linger_limit_ = kLingerLimit;  // what close() reads and drops at most
  beast::flat_buffer buffer_;
  std::unique_ptr<char[]> body_buffer_;  // for request bodies, made with the first one
  std::string peer_;
};

asio::awaitable<void> Connection::run() {
  std::optional<Failure> failure;
  try {
    while (co_await serve_one()) {
    }
  } catch (...) {
    failure = current_failure();
  }
  if (failure) {
    // The connection ends here; the process serves on.
    log::entry(log::Level::Critical,
               log::with_args("[HTTP] connection failed:", log::escape_controls(failure->error)));
    log_frames(co_await trace_text(server_.trace_thread, std::move(failure->trace)));
  }
  co_await close();
}

asio::awaitable<bool> Connection::serve_one() {
  RequestParser parser;
  const beast::error_code ec = co_await read_head(parser);
  if (ec) {
    unsigned status = 0;
    if (malformed_head_status(parser, ec, status)) {
      std::string head;
      const std::string page = error_page(status);
      format_answer_head(head, 11, status, kHtmlType, page.size(), server_.options.server_name,
                         false);
      co_await write_answer(head, page);
      if (server_.options.on_answered) server_.options.on_answered(nullptr, status, {});
    }
    co_return false;
  }
  const InProgress counted(shard_);
  Exchange x(parser, server_.router, server_.options.server_name, peer_);
  x.read_into(body_buffer_);
  if (server_.options.cors.enabled()) x.allow_origins(server_.options.cors);
  if (x.start()) {
    co_await read_body(x, parser);
    if (const Router::Route* route = x.route()) {
      phases::stamp(&x.context().phases(), phases::Handler);
      co_await run_handler(x, *route);
    }
    x.begin_drain();
    co_await read_body(x, parser);
  }
  if (BodySource* source = x.context().body_source()) co_await measure(*source);
  // A server that winds down answers what it has begun, and closes the connection after it.
  if (server_.draining.load(std::memory_order_acquire)) x.close_after();
  x.finish();
  linger_limit_ = std::max(kLingerLimit, x.unread_to_drop());
  bool written = false;
  if (BodySource* source = x.answer_source()) {
    written = co_await write_pieces(x.answer_head(), *source);
  } else {
    written = co_await write_answer(x.answer_head(), x.answer_body());
  }
  if constexpr (phases::kOn) {
    phases::Record& stamps = x.context().phases();
    const int64_t now = phases::now();
    phases::stamp_at(
        &stamps, phases::Start,
        now - std::chrono::duration_cast<std::chrono::nanoseconds>(x.elapsed()).count());
    phases::stamp_at(&stamps, phases::Written, now);
    if (written) phases::keep(stamps);
  }
  if (server_.options.on_answered) {
    const Context& ctx = x.context();
    const int code = ctx.envelope_code();
    server_.options.on_answered(x.matched(), code != 0 ? static_cast<unsigned>(code) : ctx.status(),
                                x.elapsed());
  }
  co_return written&& x.keep_alive();
}

// Waits for the first byte of a request as long as a connection may stay idle, then for the
// rest of its head as long as a head may take.
asio::awaitable<beast::error_code> Connection::read_head(RequestParser& parser) {
  beast::error_code ec;
  const ServerOptions& options = server_.options;
  if (buffer_.size() == 0) {
    // Once the server winds down, no new request is waited for.
    if (server_.draining.load(std::memory_order_acquire)) co_return asio::error::operation_aborted;
    watchdog_.expire_after(options.idle_timeout);
    // As much as the head reader itself would ask for: an idle connection keeps its buffer, so
    // it starts small (512 bytes) and grows only with what a client sends.
    idle_ = true;
    ec = co_await read_some(kMaxHeadRead);
    idle_ = false;
    if (ec) co_return ec;
  }
  watchdog_.expire_after(options.read_header_timeout);
  // Empty lines before a request line are dropped, within the head's limits.
  std::size_t skipped = 0;
  for (;;) {
    const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const std::size_t empty = leading_empty_lines(held);
    buffer_.consume(empty);
    skipped += empty;
    if (skipped > kHeaderLimit) co_return beast::error_code(http::error::header_limit);
    // A lone CR may be the start of one more empty line.
    if (buffer_.size() != 0 && held.substr(empty) != "\r") break;
    ec = co_await read_some(kMaxHeadRead);
    if (ec) co_return ec == http::error::end_of_stream ? http::error::partial_message : ec;
  }
  const std::size_t used = parser.put(buffer_.data(), ec);
  buffer_.consume(used);
  if (ec == http::error::need_more) {
    ec = {};
    co_await http::async_read_header(*socket_, buffer_, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
  }
  watchdog_.off();
  co_return ec;
}

// Reads as much of the body as the exchange wants; every read that brings bytes gives the
// client the time limit anew.
asio::awaitable<void> Connection::read_body(Exchange& x, RequestParser& parser) {
  beast::error_code ec;
  while (x.wants_body()) {
    watchdog_.expire_after(server_.options.io_timeout);
    if (x.needs_continue()) {
      x.continue_sent();
      co_await asio::async_write(*socket_, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    x.prepare_read();
    ec = co_await read_body_step(parser);
    if (ec == http::error::need_buffer) ec = {};
    x.took();
    if (ec) break;
  }
  watchdog_.off();
  if (ec) x.failed(ec);
}

// One read of at most most bytes into the connection's buffer; the client's end of its side is
// end_of_stream.
asio::awaitable<beast::error_code> Connection::read_some(std::size_t most) {
  beast::error_code ec;
  const std::size_t n =
      co_await socket_->async_read_some(buffer_.prepare(beast::read_size(buffer_, most)),
                                        asio::redirect_error(asio::use_awaitable, ec));
  buffer_.commit(n);
  if (ec == asio::error::eof) co_return http::error::end_of_stream;
  co_return ec;
}

// Parses what the buffer holds of the body, reading from the socket until that brings some of
// it (or its end): the parser's framing limits see every piece it waits on.
asio::awaitable<beast::error_code> Connection::read_body_step(RequestParser& parser) {
  beast::error_code ec;
  for (;;) {
    if (buffer_.size() != 0) {
      const std::size_t used = parser.put_checked(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != http::error::need_more) co_return ec;
      if (used != 0) co_return beast::error_code{};
    }
    ec = co_await read_some(kMaxHeadRead);
    if (ec == http::error::end_of_stream) {
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

asio::awaitable<void> Connection::run_handler(Exchange& x, const Router::Route& route) {
  Context& ctx = x.context();
  std::optional<Failure> failure;
  bool exhausted = false;
  try {
    co_await route.handler(ctx);
  } catch (...) {
    exhausted = out_of_resources(std::current_exception());
    if (!exhausted) failure = current_failure();
  }
  if (exhausted) {
    // No memory (or thread) for what the request needed: it fails with 503 and the short error
    // page, and its request line says so; no crash page or stack, which would need memory too.
    ctx.replace_answer(503, kHtmlType, error_page(503));
    co_return;
  }
  if (!failure) co_return;
  const std::string& error = failure->error;

  // The failure is reported in its own entries; no request line for it.
  x.crashed();
  log::entry(log::Level::Critical,
             log::with_args("the request url is ", log::escape_controls(ctx.path())));
  log::entry(log::Level::Critical,
             log::with_args("Handler crashed with error", log::escape_controls(error)));
  const std::string stack = co_await trace_text(server_.trace_thread, std::move(failure->trace));
  log_frames(stack);
  CrashReport report;
  const std::string app_error = server_.options.app_name + ":" + error;
  report.error = app_error;
  report.method = ctx.method();
  report.uri = ctx.uri();
  report.client = ctx.client_address();
  report.stack = stack;
  ctx.replace_answer(500, kHtmlType, crash_page(report));
}

// A client that stops reading has the time limit from its last progress, not for the whole.
asio::awaitable<bool> Connection::write_answer(std::string_view head, std::string_view body) {
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head.data(), head.size()),
                                                     asio::buffer(body.data(), body.size())};
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  beast::error_code ec;
  while (beast::buffer_bytes(rest) != 0) {
    watchdog_.expire_after(server_.options.io_timeout);
    const std::size_t n =
        co_await socket_->async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    rest.consume(n);
  }
  watchdog_.off();
  co_return !ec;
}

// Measures a body made while sent, a share at a time, with the thread's other work between.
asio::awaitable<void> Connection::measure(BodySource& source) {
  while (!source.measure()) co_await asio::post(socket_->get_executor(), asio::use_awaitable);
}

// Writes the head and the pieces of a body made while sent, each piece made once the one before
// has been written. A source that makes more or less than it measured would break the framing:
// the connection then ends.
asio::awaitable<bool> Connection::write_pieces(std::string_view head, BodySource& source) {
  std::string piece(head);
  std::size_t left = source.size();
  bool more = true;
  while (more) {
    const std::size_t before = piece.size();
    more = source.next(piece);
    const std::size_t made = piece.size() - before;
    if (made > left || (!more && made != left)) {
      log::entry(log::Level::Critical, "[HTTP] an answer's body did not match its measured size");
      co_return false;
    }
    left -= made;
    if (!co_await write_answer(piece, {})) co_return false;
    piece.clear();
  }
  co_return true;
}

asio::awaitable<void> Connection::close() {
  beast::error_code ec;
  socket_->shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    // Usually a short while, for what the client sent before it read the answer; a refused body
    // that the client goes on sending is read to its end, as long as it makes progress.
    const bool whole_body = linger_limit_ > kLingerLimit;
    asio::steady_timer timer(socket_->get_executor(), kLingerTime);
    if (!whole_body) {
      timer.async_wait([socket = socket_](beast::error_code e) {
        beast::error_code ignored;
        if (!e) socket->cancel(ignored);
      });
    }
    if (!body_buffer_) body_buffer_ = std::make_unique<char[]>(kBodyChunk);
    std::uint64_t drained = buffer_.size();
    while (drained < linger_limit_) {
      if (whole_body) watchdog_.expire_after(server_.options.io_timeout);
      const std::size_t n =
          co_await socket_->async_read_some(asio::buffer(body_buffer_.get(), kBodyChunk),
                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      drained += n;
    }
    watchdog_.off();
    timer.cancel();
  }
  socket_->close(ec);
}

// Counts an accepted connection from its accept until its coroutine ends: the accept loop counts
// it before the connection's own thread has started it, so the limit holds under load.
class LiveCount {
 public:
  explicit LiveCount(std::atomic<std::size_t>& n) : count_(&n) { ++*count_; }
  LiveCount(LiveCount&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  LiveCount& operator=(LiveCount&&) = delete;
  LiveCount(const LiveCount&) = delete;
  LiveCount& operator=(const LiveCount&) = delete;
  ~LiveCount() {
    if (count_ != nullptr) --*count_;
  }

 private:
  std::atomic<std::size_t>* count_;
};

asio::awaitable<void> session(ServerState& server, Shard& shard, tcp::socket socket,
                              LiveCount counted) {
  const LiveCount mine(std::move(counted));
  Connection connection(server, shard, std::move(socket));
  co_await connection.run();
}

void Shard::close_idle() {
  for (Connection* c : connections) c->close_if_idle();
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions opts, const Router& r) : state(std::move(opts), r), acceptor(ioc) {}

  asio::awaitable<void> accept_loop();

  // Declared before the io_context: connections still open when it is destroyed uncount
  // themselves and read the options.
  ServerState state;
  const ServerOptions& options = state.options;
  std::promise<std::string> failed;
  std::shared_future<std::string> failure = failed.get_future().share();
  // One per context, the first one's first; made by start(). Before the contexts too: the
  // connections a context still holds when it is destroyed leave their shard's list.
  std::vector<std::unique_ptr<Shard>> shards;
  // One io_context per I/O thread, each run by its thread alone: a connection lives on one
  // thread from accept to close, and whatever resumes it (a reply, a finished statement) wakes
  // exactly that thread. The first one also holds the listener; the others outlive it, since a
  // pending accept destroyed with it still makes the socket of its connection's context.
  std::vector<std::unique_ptr<asio::io_context>> more;
  asio::io_context ioc{1};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::size_t next = 0;  // the shard of the next accepted connection, round robin
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;

  Shard& shard_for_next() { return *shards[next++ % shards.size()]; }
};

asio::awaitable<void> Server::Impl::accept_loop() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    beast::error_code ec;
    if (state.draining.load(std::memory_order_acquire)) co_return;
    if (options.max_connections != 0 && state.live.load() >= options.max_connections) {
      // The next connection waits in the backlog until one of the open ones ends.
      asio::steady_timer timer(ioc, std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // The connection's socket belongs to the context that will run it.
    Shard& home = shard_for_next();
    tcp::socket socket =
        co_await acceptor.async_accept(home.context, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || state.draining.load()) co_return;
    if (ec && is_retryable_accept_error(ec)) {
      log::entry(log::Level::Emergency, "[HTTP] http: Accept error: " + ec.message() +
                                            "; retrying in " + std::to_string(backoff.count()) +
                                            "ms");
      asio::steady_timer timer(ioc, backoff);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    if (ec) {
      beast::error_code ignored;
      const tcp::endpoint local = acceptor.local_endpoint(ignored);
      failed.set_value("accept tcp :" + std::to_string(local.port()) + ": " + error_text(ec));
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    socket.set_option(tcp::no_delay(true), ec);
    try {
      const auto executor = socket.get_executor();
      asio::co_spawn(executor, session(state, home, std::move(socket), LiveCount(state.live)),
                     asio::detached);
    } catch (...) {
      // No memory for the connection's coroutine: it is closed unserved, and the listener goes
      // on with the next one.
    }
  }
}

Server::Server(ServerOptions options, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(options), router)) {}

Server::~Server() {
  stop();
  // The stacks still being turned into text are handed back to the contexts while they exist.
  impl_->state.trace_thread.join();
}

Status Server::listen(uint16_t port) {
  auto& acceptor = impl_->acceptor;
  const std::string where = "listen tcp :" + std::to_string(port);
  beast::error_code ec;
  // One socket for IPv6 and IPv4 where the system has IPv6, else IPv4 alone.
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    acceptor.open(tcp::v4(), ec);
  }
  if (ec) return Status::failure(where + ": socket: " + error_text(ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Status::failure(where + ": bind: " + error_text(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Status::failure(where + ": listen: " + error_text(ec));
  return {};
}

uint16_t Server::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::start(unsigned threads) {
  Impl& impl = *impl_;
  impl.shards.push_back(std::make_unique<Shard>(impl.ioc));
  for (unsigned i = 1; i < std::max(1u, threads); ++i) {
    impl.more.push_back(std::make_unique<asio::io_context>(1));
    impl.keep_running.push_back(asio::make_work_guard(*impl.more.back()));
    impl.shards.push_back(std::make_unique<Shard>(*impl.more.back()));
    // A context opens its descriptors (epoll, its wake-up and timer) with its first timer or
    // socket: now, rather than with its first connection.
    asio::steady_timer opens_reactor(*impl.more.back());
  }
  asio::co_spawn(impl.ioc, impl.accept_loop(), asio::detached);
  for (const auto& shard : impl.shards) {
    asio::use_service<TraceThreadOf>(shard->context).thread = &impl.state.trace_thread;
  }
  auto run = [&impl](asio::io_context& context) {
    if (impl.options.io_thread) {
      impl.options.io_thread(context);
    } else {
      run_io_context(context);
    }
  };
  impl.threads.emplace_back([run, &impl] { run(impl.ioc); });
  for (auto& context : impl.more) {
    impl.threads.emplace_back([run, &context = *context] { run(context); });
  }
}

Status Server::wait() {
  return Status::failure(impl_->failure.get());
}

void Server::stop() {
  impl_->ioc.stop();
  for (auto& context : impl_->more) context->stop();
  for (std::thread& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
}

std::size_t Server::connections() const {
  return impl_->state.live.load();
}

void Server::begin_drain() {
  Impl& impl = *impl_;
  if (impl.state.draining.exchange(true)) return;
  asio::post(impl.ioc, [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
  });
  for (auto& shard : impl.shards) {
    asio::post(shard->context, [&shard = *shard] { shard.close_idle(); });
  }
}

bool Server::draining() const {
  return impl_->state.draining.load();
}

std::size_t Server::requests_in_progress() const {
  std::size_t n = 0;
  for (const auto& shard : impl_->shards) n += shard->in_progress.load(std::memory_order_relaxed);
  return n;
}

std::uint64_t Server::requests_answered() const {
  std::uint64_t n = 0;
  for (const auto& shard : impl_->shards) n += shard->answered.load(std::memory_order_relaxed);
  return n;
}

void run_io_context(asio::io_context& ctx) {
  asio::thread_pool* trace_thread = asio::has_service<TraceThreadOf>(ctx)
                                        ? asio::use_service<TraceThreadOf>(ctx).thread
                                        : nullptr;
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
      // What was interrupted is gone with its handler (a connection's coroutine ends and closes
      // its socket); everything else on the thread goes on.
      // Reporting it needs memory too: without, it goes unreported.
      try {
        auto failure = std::make_shared<Failure>(current_failure());
        log::entry(log::Level::Critical, log::with_args("[HTTP] I/O handler failed:",
                                                        log::escape_controls(failure->error)));
        auto write_frames = [failure] {
          try {
            log_frames(boost::stacktrace::to_string(failure->trace));
          } catch (...) {
          }
        };
        // A context that no server runs has no trace thread: its thread makes the text.
        if (trace_thread != nullptr) {
          asio::post(*trace_thread, write_frames);
        } else {
          write_frames();
        }
      } catch (...) {
      }
    }
  }
}

std::size_t raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

Status Server::serve() {
  const ServerOptions& options = impl_->options;
  const int64_t port = options.port == 0 ? 80 : options.port;
  if (port < 0 || port > 65535) {
    const std::string text = std::to_string(port);
    return Status::failure("listen tcp :" + text + ": address " + text + ": invalid port");
  }
  if (Status listening = listen(static_cast<uint16_t>(port)); listening.failed()) return listening;
  start(options.threads);
  return wait();
}

}  // namespace framework::web
