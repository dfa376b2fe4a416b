#include "framework/natsx/link.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "framework/log/console.hpp"
#include "framework/natsx/errors.hpp"
#include "framework/phases.hpp"
#include "framework/post_room.hpp"

namespace framework::natsx {
namespace {

constexpr size_t kKeyLength = 8;
// Requests of all I/O threads meet in this table; shards keep them from queueing on one lock
// (measured: about a fifth more requests per second than one lock, 512 in flight on 8 threads).
constexpr int kShardBits = 6;
constexpr size_t kShards = size_t{1} << kShardBits;
constexpr int kPendingMessages = 524288;
constexpr int kPendingBytes = 64 * 1024 * 1024;
constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::chrono::seconds kRebuildWait{2};

// The 8 key characters, one byte each.
using Key = uint64_t;

Key key_of(const char* chars) {
  Key key = 0;
  for (size_t i = 0; i < kKeyLength; ++i) key = (key << 8) | static_cast<unsigned char>(chars[i]);
  return key;
}

Key random_key() {
  // Per thread only so that drawing a key takes no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t v = rng();
  Key key = 0;
  for (size_t i = 0; i < kKeyLength; ++i) {
    key = (key << 8) | static_cast<unsigned char>(kAlphabet[v % 62]);
    v /= 62;
  }
  return key;
}

}  // namespace

// One waiting request. Whoever claims it first (reply, time-out, close, failed publish) fills
// `result` (or `error`) and completes it; the others leave it alone. It is made, room and all,
// before its request starts, so that completing it allocates nothing: the reply, the close and
// a failed publish hand it over from the client's threads, where nothing may fail.
struct Connection::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : executor(ex), timer(ex) {}
  virtual ~Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
  // Resumes the waiting coroutine with `result`, or with `error`; runs on `executor`.
  virtual void complete() = 0;

  asio::any_io_executor executor;
  // Armed while the request starts, then never touched again: whoever drops the waiter last
  // destroys it, which cancels a wait still pending. No two threads ever call it at once.
  asio::steady_timer timer;
  std::atomic<bool> claimed{false};
  RequestResult result;
  std::exception_ptr error;  // what failed in the client's threads for want of memory
  Key key = 0;
  PostRoom room;  // for the one post that hands it back
};

namespace {

using Waiter = Connection::Waiter;

// The handler a coroutine awaiting a request gives, named so that its waiter can be made before
// the request starts.
using RequestHandler = asio::async_result<std::decay_t<decltype(asio::use_awaitable)>,
                                          void(std::exception_ptr, RequestResult)>::handler_type;

struct WaiterFor final : Waiter {
  explicit WaiterFor(const asio::any_io_executor& ex) : Waiter(ex) {}
  void complete() override {
    RequestHandler resume = std::move(*handler);
    std::move(resume)(std::move(error), std::move(result));
  }
  std::optional<RequestHandler> handler;  // set by the initiation, before anything can claim
};

// Hands a claimed waiter back to its coroutine's executor; allocates nothing.
void post_completion(std::shared_ptr<Waiter> w) noexcept {
  Waiter& waiter = *w;
  post_in(waiter.room, waiter.executor, [w = std::move(w)] { w->complete(); });
}

struct Shard {
  std::mutex mutex;
  std::unordered_map<Key, std::shared_ptr<Waiter>> waiting;
};

}  // namespace

// One client connection and the requests waiting on it.
struct Connection::Session {
  Shard& shard_of(Key key) { return shards[(key * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits)]; }

  // Files w under a fresh key (which it stores in w->key).
  void insert(const std::shared_ptr<Waiter>& w) {
    while (true) {
      Key key = random_key();
      Shard& shard = shard_of(key);
      std::lock_guard lock(shard.mutex);
      if (shard.waiting.try_emplace(key, w).second) {
        w->key = key;
        return;
      }
    }
  }

  std::shared_ptr<Waiter> take(Key key) {
    Shard& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    auto it = shard.waiting.find(key);
    if (it == shard.waiting.end()) return nullptr;
    std::shared_ptr<Waiter> w = std::move(it->second);
    shard.waiting.erase(it);
    return w;
  }

  void erase(Key key, const Waiter* w) {
    Shard& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    auto it = shard.waiting.find(key);
    if (it != shard.waiting.end() && it->second.get() == w) shard.waiting.erase(it);
  }

  // Fails every waiting request at once.
  void fail_waiting() {
    for (Shard& shard : shards) {
      std::unordered_map<Key, std::shared_ptr<Waiter>> waiting;
      {
        std::lock_guard lock(shard.mutex);
        waiting.swap(shard.waiting);
      }
      for (auto& [key, w] : waiting) {
        if (!w->claim()) continue;
        w->result.status = NATS_CONNECTION_CLOSED;
        post_completion(std::move(w));
      }
    }
  }

  // The subscription goes before the connection (members are destroyed in reverse order).
  ConnectionPtr nc;
  std::string prefix;   // "_INBOX.<22>."
  SubscriptionPtr sub;  // guarded by the link's mutex_
  std::atomic<bool> subscribed{false};
  std::atomic<bool> closed{false};
  bool close_reported = false;  // the closed callback is done with it; guarded by mutex_
  // The server's id of this client, as last known: the client no longer tells it once the
  // connection is closed, and the lines about that close must still name it.
  std::atomic<uint64_t> cid{0};
  std::array<Shard, kShards> shards;
};

std::string RequestResult::error() const {
  return status_text(status);
}

Connection::Connection() = default;

Connection::~Connection() {
  close();
  if (rebuilder_.joinable()) rebuilder_.join();
  // Afterwards the client calls none of this link's callbacks any more.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] {
    for (const auto& s : sessions_) {
      if (!s->close_reported) return false;
    }
    return true;
  });
}

natsStatus Connection::open(OptionsPtr options) {
  natsOptions* opts = options.get();
  natsStatus s = natsOptions_SetClosedCB(opts, on_closed, this);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, on_disconnected, this);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, on_reconnected, this);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, on_async_error, this);
  // The client's background flusher holds every message back about a millisecond; writing at
  // once gave a fifth of the latency alone and more throughput at every load measured.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  if (s != NATS_OK) return s;
  std::lock_guard lock(mutex_);
  options_ = std::move(options);
  natsConnection* raw = nullptr;
  s = natsConnection_Connect(&raw, opts);
  // Nothing else calls the client before the caller reads its detail of a failure.
  if (s != NATS_OK) return s;
  s = install(ConnectionPtr(raw));
  // The link's two threads are started now, while memory is plenty, rather than by the first
  // request or close that needs them (which try again should this fail).
  if (s == NATS_OK) {
    start_rebuilder();
    publisher_.start_thread();
  }
  return s;
}

void Connection::start_rebuilder() noexcept {
  try {
    std::call_once(rebuild_started_, [this] { rebuilder_ = std::thread([this] { rebuild(); }); });
  } catch (...) {
    // No thread for now (no memory for its stack): the next close or request tries again.
  }
}

natsStatus Connection::install(ConnectionPtr nc) {
  natsInbox* raw = nullptr;
  natsStatus status = natsInbox_Create(&raw);
  if (status != NATS_OK) return status;
  InboxPtr inbox(raw);
  auto session = std::make_unique<Session>();
  session->prefix = std::string(inbox.get()) + ".";
  uint64_t cid = 0;
  if (natsConnection_GetClientID(nc.get(), &cid) == NATS_OK) session->cid = cid;
  session->nc = std::move(nc);
  Session* s = session.get();
  sessions_.push_back(std::move(session));
  client_.store(s->nc.get(), std::memory_order_release);
  current_.store(s, std::memory_order_release);
  publisher_.note_up();
  return NATS_OK;
}

void Connection::close() {
  std::vector<natsConnection*> open;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (const auto& s : sessions_) {
      if (!s->closed.load(std::memory_order_acquire)) open.push_back(s->nc.get());
    }
  }
  changed_.notify_all();
  for (natsConnection* nc : open) natsConnection_Close(nc);
}

FlushResult Connection::flush(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::steady_clock;
  FlushResult result{NATS_OK, 0};
  for (;;) {
    natsConnection* nc = client();
    const auto now = steady_clock::now();
    if (nc != nullptr && publisher_.held() == 0 && publisher_.up() &&
        natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      result.status = natsConnection_FlushTimeout(nc, std::max<int64_t>(left.count(), 1));
      if (result.status == NATS_OK) return result;
    } else if (publisher_.held() == 0 && publisher_.sent_while_down() == 0) {
      return result;  // down, but nothing left to deliver
    } else if (nc == nullptr || natsConnection_IsClosed(nc)) {
      result.status = NATS_CONNECTION_CLOSED;
    } else {
      result.status = NATS_CONNECTION_DISCONNECTED;
    }
    if (steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(std::chrono::milliseconds(20),
                                                                 deadline - steady_clock::now()));
  }
  result.undelivered = publisher_.held() + publisher_.sent_while_down();
  return result;
}

void Connection::publish(const char* subject, std::string_view payload,
                         std::function<void(natsStatus)> on_failure) {
  publisher_.publish(nullptr, subject, nullptr, payload, std::move(on_failure));
}

Connection::Session* Connection::session_of(natsConnection* nc) {
  Session* current = current_.load(std::memory_order_acquire);
  if (current != nullptr && current->nc.get() == nc) return current;
  std::lock_guard lock(mutex_);
  for (const auto& s : sessions_) {
    if (s->nc.get() == nc) return s.get();
  }
  return nullptr;
}

void Connection::on_reply(natsConnection* /*unused*/, natsSubscription* /*unused*/, natsMsg* raw,
                          void* closure) {
  MsgPtr msg(raw);
  auto* session = static_cast<Session*>(closure);
  const char* subject = natsMsg_GetSubject(msg.get());
  std::string_view s(subject);
  std::shared_ptr<Waiter> w;
  if (s.size() == session->prefix.size() + kKeyLength) {
    w = session->take(key_of(subject + session->prefix.size()));
  }
  // A reply nobody waits for (a second one, or one after the time-out) leaves no trace.
  if (w == nullptr || !w->claim()) return;
  if (natsMsg_IsNoResponders(msg.get())) {
    w->result.status = NATS_NO_RESPONDERS;
  } else {
    try {
      w->result.payload.assign(natsMsg_GetData(msg.get()),
                               static_cast<size_t>(natsMsg_GetDataLength(msg.get())));
    } catch (...) {
      // No room for the reply: its request fails as for any allocation, not as a refusal.
      w->error = std::current_exception();
    }
  }
  w->result.replied_at = phases::now();
  post_completion(std::move(w));
  // The message is freed after the hand-over: the client gives each message to its collector
  // thread, and waking that thread need not come before waking the request's.
}

void Connection::on_closed(natsConnection* nc, void* closure) {
  auto* link = static_cast<Connection*>(closure);
  Session* session = link->session_of(nc);
  if (session == nullptr) return;
  bool rebuild = false;
  {
    std::lock_guard lock(link->mutex_);
    session->closed.store(true, std::memory_order_release);
    session->sub.reset();
    rebuild = !link->closing_ && session == link->current_.load(std::memory_order_acquire);
    if (rebuild) link->rebuild_wanted_ = true;
  }
  session->fail_waiting();
  if (rebuild) {
    // Nothing may leave the client's callback: a line without memory to make it is given up.
    try {
      log::entry(log::Level::Error, "nats: connection [" + std::to_string(session->cid.load()) +
                                        "] closed by the client; opening a new one every 2 s");
    } catch (...) {
    }
    link->start_rebuilder();
  }
  // Notified under the lock: the link may be destroyed as soon as it is released.
  std::lock_guard lock(link->mutex_);
  session->close_reported = true;
  link->changed_.notify_all();
}

void Connection::on_disconnected(natsConnection* nc, void* closure) {
  auto* link = static_cast<Connection*>(closure);
  // A connection that is no longer the one in use says nothing about the publisher's.
  if (nc == link->client()) link->publisher_.note_down();
}

void Connection::on_reconnected(natsConnection* nc, void* closure) {
  auto* link = static_cast<Connection*>(closure);
  Session* session = link->session_of(nc);
  if (session == nullptr) return;
  uint64_t cid = 0;
  if (natsConnection_GetClientID(nc, &cid) == NATS_OK) session->cid = cid;
  if (nc == link->client()) link->publisher_.note_up();
  link->reconnects_.fetch_add(1, std::memory_order_relaxed);
}

void Connection::on_async_error(natsConnection* nc, natsSubscription* sub, natsStatus err,
                                void* closure) {
  auto* link = static_cast<Connection*>(closure);
  Session* session = link->session_of(nc);
  const char* detail = nullptr;
  natsConnection_GetLastError(nc, &detail);
  uint64_t cid = 0;
  if (natsConnection_GetClientID(nc, &cid) == NATS_OK && cid != 0) {
    if (session != nullptr) session->cid = cid;
  } else if (session != nullptr) {
    cid = session->cid;
  }
  const char* subject = sub != nullptr ? natsSubscription_GetSubject(sub) : nullptr;
  // Nothing may leave the client's callback: what cannot be written for want of memory is lost.
  try {
    write_async_error_line(async_error_text(err, detail != nullptr ? detail : ""), cid, subject);
  } catch (...) {
  }
  try {
    // A publish refused after it was sent: its sender says what was lost.
    link->publisher_.report_refused_later(err, detail != nullptr ? detail : "");
  } catch (...) {
  }
}

void Connection::rebuild() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return rebuild_wanted_ || closing_; });
    while (!closing_) {
      if (changed_.wait_for(lock, kRebuildWait, [this] { return closing_; })) break;
      natsOptions* opts = options_.get();
      lock.unlock();
      natsConnection* raw = nullptr;
      natsStatus s = natsConnection_Connect(&raw, opts);
      ConnectionPtr nc(s == NATS_OK ? raw : nullptr);
      lock.lock();
      if (s != NATS_OK) continue;
      natsConnection* made = nc.get();
      // Without a reply prefix (or the memory for its session) it is of no use, and install
      // drops it; the next attempt follows as after a failed connect.
      natsStatus installed = NATS_NO_MEMORY;
      try {
        installed = install(std::move(nc));
      } catch (...) {
      }
      if (installed != NATS_OK) continue;
      rebuild_wanted_ = false;
      if (closing_) {
        lock.unlock();
        natsConnection_Close(made);
        lock.lock();
      }
      break;
    }
    if (closing_) return;
  }
}

natsStatus Connection::subscribe(Session* s) {
  if (s->subscribed.load(std::memory_order_acquire)) return NATS_OK;
  std::lock_guard lock(mutex_);
  if (s->subscribed.load(std::memory_order_relaxed)) return NATS_OK;
  natsSubscription* raw = nullptr;
  std::string wildcard = s->prefix + "*";
  natsStatus status = natsConnection_Subscribe(&raw, s->nc.get(), wildcard.c_str(), on_reply, s);
  if (status != NATS_OK) return status;
  SubscriptionPtr sub(raw);
  natsSubscription_SetPendingLimits(sub.get(), kPendingMessages, kPendingBytes);
  s->sub = std::move(sub);
  s->subscribed.store(true, std::memory_order_release);
  return NATS_OK;
}

void Connection::start(const std::shared_ptr<Waiter>& w, std::string_view subject,
                       std::string_view payload, std::chrono::milliseconds timeout) noexcept {
  Session* session = current_.load(std::memory_order_acquire);
  if (session == nullptr || session->closed.load(std::memory_order_acquire)) {
    w->claim();
    w->result.status = session == nullptr ? NATS_INVALID_ARG : NATS_CONNECTION_CLOSED;
    post_completion(w);
    // A close whose callback could not start the thread that opens a new connection.
    if (session != nullptr) start_rebuilder();
    return;
  }

  bool filed = false;
  try {
    // Filed before the timer is armed and the message leaves: the reply, the time-out and the
    // close all find the waiter in the table, and the claim decides which of them ends it.
    session->insert(w);
    filed = true;
    w->timer.expires_after(timeout);
    w->timer.async_wait(
        [weak = std::weak_ptr<Waiter>(w), session](const boost::system::error_code& ec) {
          if (ec) return;  // the waiter is gone: it was answered
          std::shared_ptr<Waiter> w = weak.lock();
          if (w == nullptr || !w->claim()) return;
          session->erase(w->key, w.get());
          w->result.status = NATS_TIMEOUT;
          w->complete();
        });

    char reply[64];
    size_t n = session->prefix.copy(reply, sizeof reply - kKeyLength - 1);
    for (size_t i = 0; i < kKeyLength; ++i) {
      reply[n + i] = static_cast<char>((w->key >> (8 * (kKeyLength - 1 - i))) & 0xff);
    }
    reply[n + kKeyLength] = '\0';

    // The reply subscription is made by the publisher thread before the first request leaves:
    // subscribing waits for the client's lock.
    std::function<natsStatus()> before;
    if (!session->subscribed.load(std::memory_order_acquire))
      before = [this, session] { return subscribe(session); };
    // On this session's connection even when sent later: the reply comes back on its prefix.
    // A publish that throws has handed nothing over.
    publisher_.publish(
        session->nc.get(), std::string(subject).c_str(), reply, payload,
        [w, session](natsStatus failed) {
          if (!w->claim()) return;
          session->erase(w->key, w.get());
          w->result.status = failed;
          post_completion(w);
        },
        std::move(before));
  } catch (...) {
    // Out of memory (or threads) before the message left: the request fails with that, as any
    // other allocation of its handler would.
    if (!w->claim()) return;
    if (filed) session->erase(w->key, w.get());
    w->error = std::current_exception();
    post_completion(w);
  }
}

asio::awaitable<RequestResult> request(Connection& link, std::string_view subject,
                                       std::string_view payload,
                                       std::chrono::milliseconds timeout) {
  // The waiter is made here, where failing to make it is this coroutine's exception: the
  // initiation below runs where an exception would end the process, so it only hands the
  // handler over and starts, and start() reports its own failures through the waiter.
  // Named first: GCC 12 mishandles temporaries with destructors inside a co_await operand.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<WaiterFor>(ex);
  // GCC 12 destroys a temporary with a destructor inside a co_await operand twice: the
  // initiation is named, and holds only trivially copyable values (a lambda capturing the
  // waiter's shared pointer released it twice). The waiter stays this frame's meanwhile.
  const std::shared_ptr<WaiterFor>* waiter = &w;
  Connection* to = &link;
  auto initiation = [waiter, to, subject, payload, timeout](auto handler) {
    static_assert(std::is_same_v<decltype(handler), RequestHandler>);
    (*waiter)->handler.emplace(std::move(handler));
    to->start(*waiter, subject, payload, timeout);
  };
  static_assert(std::is_trivially_copyable_v<decltype(initiation)>);
  RequestResult result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                       void(std::exception_ptr, RequestResult)>(
      initiation, asio::use_awaitable);
  // The client's allocation failed: the request fails as if one of ours had.
  if (result.status == NATS_NO_MEMORY) throw std::bad_alloc();
  co_return result;
}

}  // namespace framework::natsx
