#include "framework/natsx/request.hpp"

#include "framework/natsx/publisher.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <utility>

#include "framework/natsx/errors.hpp"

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

// The 8 key characters, one byte each.
using Key = uint64_t;

Key key_of(const char* chars) {
  Key key = 0;
  for (size_t i = 0; i < kKeyLength; ++i) key = (key << 8) | static_cast<unsigned char>(chars[i]);
  return key;
}

Key random_key() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t v = rng();
  Key key = 0;
  for (size_t i = 0; i < kKeyLength; ++i) {
    key = (key << 8) | static_cast<unsigned char>(kAlphabet[v % 62]);
    v /= 62;
  }
  return key;
}

// One waiting request. Whoever claims it first (reply, time-out, close, failed publish) fills
// `result` and completes it; the others leave it alone.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : executor(ex), timer(ex) {}
  virtual ~Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
  // Resumes the waiting coroutine with `result`; runs on `executor`.
  virtual void complete() = 0;

  asio::any_io_executor executor;
  // Armed while the request starts, then never touched again: whoever drops the waiter last
  // destroys it, which cancels a wait still pending. No two threads ever call it at once.
  asio::steady_timer timer;
  std::atomic<bool> claimed{false};
  RequestResult result;
  Key key = 0;
};

template <class Handler>
struct WaiterFor final : Waiter {
  WaiterFor(const asio::any_io_executor& ex, Handler h) : Waiter(ex), handler(std::move(h)) {}
  void complete() override { std::move(handler)(std::exception_ptr{}, std::move(result)); }
  Handler handler;
};

// Hands a claimed waiter back to its coroutine's executor.
void post_completion(std::shared_ptr<Waiter> w) {
  asio::any_io_executor ex = w->executor;
  asio::post(ex, [w = std::move(w)] { w->complete(); });
}

struct Shard {
  std::mutex mutex;
  std::unordered_map<Key, std::shared_ptr<Waiter>> waiting;
};

// The request state of one connection. Never freed: the library may call the reply callback
// after the subscription is gone.
struct Link {
  explicit Link(natsConnection* c) : nc(c) {}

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

  // Cleared when the connection closes for good, so that a new connection at the same address
  // gets a link of its own.
  std::atomic<natsConnection*> nc;
  std::string prefix;               // "_INBOX.<22>."
  natsSubscription* sub = nullptr;  // guarded by links_mutex
  std::atomic<bool> subscribed{false};
  std::atomic<bool> closed{false};
  std::array<Shard, kShards> shards;
  Link* next = nullptr;
};

// Links of all connections, newest first. Lookups walk it without a lock; only creation locks.
std::atomic<Link*> links{nullptr};
std::mutex links_mutex;

Link* find_link(natsConnection* nc) {
  for (Link* l = links.load(std::memory_order_acquire); l != nullptr; l = l->next) {
    if (l->nc.load(std::memory_order_acquire) == nc) return l;
  }
  return nullptr;
}

void on_reply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  Link* link = static_cast<Link*>(closure);
  const char* subject = natsMsg_GetSubject(msg);
  std::string_view s(subject);
  std::shared_ptr<Waiter> w;
  if (s.size() == link->prefix.size() + kKeyLength) {
    w = link->take(key_of(subject + link->prefix.size()));
  }
  // A reply nobody waits for (a second one, or one after the time-out) leaves no trace.
  if (w == nullptr || !w->claim()) {
    natsMsg_Destroy(msg);
    return;
  }
  if (natsMsg_IsNoResponders(msg)) {
    w->result.status = NATS_NO_RESPONDERS;
  } else {
    w->result.payload.assign(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  }
  post_completion(std::move(w));
  // After the hand-over: the client gives each message to its collector thread, and waking that
  // thread need not come before waking the request's.
  natsMsg_Destroy(msg);
}

void on_closed(natsConnection* nc, void*) {
  Link* link = find_link(nc);
  if (link == nullptr) return;
  link->closed.store(true, std::memory_order_release);
  {
    std::lock_guard lock(links_mutex);
    link->nc.store(nullptr, std::memory_order_release);
    if (link->sub != nullptr) natsSubscription_Destroy(link->sub);
    link->sub = nullptr;
  }
  for (Shard& shard : link->shards) {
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

// The connection's link, made on first use; its reply subscription is made by the publisher
// thread before the first request leaves (subscribing waits for the client's lock).
Link* link_for(natsConnection* nc, natsStatus& status) {
  Link* link = find_link(nc);
  if (link != nullptr) return link;

  std::lock_guard lock(links_mutex);
  link = find_link(nc);
  if (link == nullptr) {
    natsInbox* inbox = nullptr;
    status = natsInbox_Create(&inbox);
    if (status != NATS_OK) return nullptr;
    link = new Link(nc);
    link->prefix = std::string(inbox) + ".";
    natsInbox_Destroy(inbox);
    link->next = links.load(std::memory_order_relaxed);
    links.store(link, std::memory_order_release);
  }
  return link;
}

// On the publisher thread: the one reply subscription of the link.
natsStatus subscribe(Link* link) {
  if (link->subscribed.load(std::memory_order_acquire)) return NATS_OK;
  std::lock_guard lock(links_mutex);
  if (link->subscribed.load(std::memory_order_relaxed)) return NATS_OK;
  natsSubscription* sub = nullptr;
  std::string wildcard = link->prefix + "*";
  natsStatus status = natsConnection_Subscribe(&sub, link->nc, wildcard.c_str(), on_reply, link);
  if (status != NATS_OK) return status;
  natsSubscription_SetPendingLimits(sub, kPendingMessages, kPendingBytes);
  link->sub = sub;
  link->subscribed.store(true, std::memory_order_release);
  return NATS_OK;
}

template <class Handler>
void start(Handler handler, natsConnection* nc, const std::string& subject,
           const std::string& payload, std::chrono::milliseconds timeout) {
  auto w = std::make_shared<WaiterFor<Handler>>(asio::get_associated_executor(handler),
                                                std::move(handler));
  natsStatus status = NATS_INVALID_ARG;
  Link* link = nc != nullptr ? link_for(nc, status) : nullptr;
  if (link == nullptr || link->closed.load(std::memory_order_acquire)) {
    w->claim();
    w->result.status = link == nullptr ? status : NATS_CONNECTION_CLOSED;
    post_completion(std::move(w));
    return;
  }

  // Filed before the timer is armed and the message leaves: the reply, the time-out and the
  // close all find the waiter in the table, and the claim decides which of them ends it.
  link->insert(w);
  w->timer.expires_after(timeout);
  w->timer.async_wait([weak = std::weak_ptr<Waiter>(w), link](const boost::system::error_code& ec) {
    if (ec) return;  // the waiter is gone: it was answered
    std::shared_ptr<Waiter> w = weak.lock();
    if (w == nullptr || !w->claim()) return;
    link->erase(w->key, w.get());
    w->result.status = NATS_TIMEOUT;
    w->complete();
  });

  char reply[64];
  size_t n = link->prefix.copy(reply, sizeof reply - kKeyLength - 1);
  for (size_t i = 0; i < kKeyLength; ++i) {
    reply[n + i] = static_cast<char>((w->key >> (8 * (kKeyLength - 1 - i))) & 0xff);
  }
  reply[n + kKeyLength] = '\0';

  std::function<natsStatus()> before;
  if (!link->subscribed.load(std::memory_order_acquire))
    before = [link] { return subscribe(link); };
  publish(
      nc, subject.c_str(), reply, payload,
      [w, link](natsStatus failed) mutable {
        if (!w->claim()) return;
        link->erase(w->key, w.get());
        w->result.status = failed;
        post_completion(std::move(w));
      },
      std::move(before));
}

}  // namespace

std::string RequestResult::error() const {
  return status_text(status);
}

void prepare_options(natsOptions* opts) {
  natsOptions_SetClosedCB(opts, on_closed, nullptr);
  natsOptions_SetDisconnectedCB(opts, note_disconnected, nullptr);
  natsOptions_SetReconnectedCB(opts, note_reconnected, nullptr);
  // The client's background flusher holds every message back about a millisecond; writing at
  // once gave a fifth of the latency alone and more throughput at every load measured.
  natsOptions_SetSendAsap(opts, true);
}

asio::awaitable<RequestResult> request(natsConnection* nc, std::string_view subject,
                                       std::string_view payload,
                                       std::chrono::milliseconds timeout) {
  return asio::async_initiate<decltype(asio::use_awaitable),
                              void(std::exception_ptr, RequestResult)>(
      [](auto handler, natsConnection* nc, const std::string& subject, const std::string& payload,
         std::chrono::milliseconds timeout) {
        start(std::move(handler), nc, subject, payload, timeout);
      },
      asio::use_awaitable, nc, std::string(subject), std::string(payload), timeout);
}

}  // namespace framework::natsx
