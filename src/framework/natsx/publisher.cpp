#include "framework/natsx/publisher.hpp"

#include <type_traits>
#include <utility>

namespace framework::natsx {
namespace {

// Batches one combining thread sends before it hands what is left to the publisher thread.
constexpr int kCombiningTurns = 4;

natsStatus send(natsConnection* nc, const char* subject, const char* reply,
                std::string_view payload) {
  const int size = static_cast<int>(payload.size());
  // The client refuses an empty reply subject in PublishRequest: plain messages use Publish.
  return reply != nullptr ? natsConnection_PublishRequest(nc, subject, reply, payload.data(), size)
                          : natsConnection_Publish(nc, subject, payload.data(), size);
}

// The subject of a publish that the server's error text says it refused, or "".
std::string_view refused_subject(std::string_view text) {
  constexpr std::string_view kMarker = "Permissions Violation for Publish to \"";
  const std::size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return {};
  text.remove_prefix(at + kMarker.size());
  const std::size_t end = text.find('"');
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end);
}

// Runs on_failure(status), which only hands the outcome on; one that fails to (no memory for
// its console line) loses that report alone.
void report_failure(const std::function<void(natsStatus)>& on_failure, natsStatus status) noexcept {
  if (!on_failure) return;
  try {
    on_failure(status);
  } catch (...) {
  }
}

}  // namespace

Publisher::Publisher(const std::atomic<natsConnection*>& current) : current_(current) {}

Publisher::~Publisher() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Publisher::start_thread() noexcept {
  try {
    std::call_once(thread_started_, [this] { thread_ = std::thread([this] { run(); }); });
  } catch (...) {
    // No memory for its stack now: queue_for_thread tries again when it needs the thread.
  }
}

// Runs the message's before() when it has one, sends it, and reports a refusal. A before()
// that runs out of memory fails its message with NATS_NO_MEMORY.
void Publisher::send_one(Message& m) noexcept {
  natsStatus status = NATS_OK;
  if (m.before) {
    try {
      status = m.before();
    } catch (...) {
      status = NATS_NO_MEMORY;
    }
  }
  if (status != NATS_OK && !m.has_reply) plain_failed_.fetch_add(1);
  if (status == NATS_OK) {
    natsConnection* nc = m.nc != nullptr ? m.nc : current_.load(std::memory_order_acquire);
    status = send(nc, m.subject.c_str(), m.has_reply ? m.reply.c_str() : nullptr, m.payload);
    if (status == NATS_OK && !up_.load(std::memory_order_acquire)) {
      sent_while_down_.fetch_add(1, std::memory_order_acq_rel);
    }
    if (!m.has_reply) (status == NATS_OK ? plain_sent_ : plain_failed_).fetch_add(1);
  }
  if (status != NATS_OK) report_failure(m.on_failure, status);
}

// With combining_ set by the caller: sends what the others left, then clears it.
void Publisher::drain_combined() noexcept {
  std::vector<Message> batch;
  for (int turn = 0;; ++turn) {
    {
      std::lock_guard lock(combining_mutex_);
      if (pending_.empty()) {
        combining_ = false;
        return;
      }
      if (turn == kCombiningTurns || !up_.load(std::memory_order_acquire)) {
        // Enough of other threads' work, or the client is reconnecting (and would hold this
        // thread for the dial): the publisher thread takes the rest, in order. Without memory
        // to queue them (or a thread), this thread sends them after all.
        try {
          queue_for_thread(pending_);
          combining_ = false;
          return;
        } catch (...) {
        }
      }
      batch.swap(pending_);
    }
    for (Message& m : batch) send_one(m);
    batch.clear();
  }
}

void Publisher::run() noexcept {
  std::vector<Message> batch;
  for (;;) {
    {
      std::unique_lock lock(queue_mutex_);
      thread_idle_ = true;
      ready_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      thread_idle_ = false;
      if (queue_.empty()) return;  // stopping, and everything sent
      batch.swap(queue_);
    }
    for (Message& m : batch) {
      send_one(m);
      held_.fetch_sub(1, std::memory_order_acq_rel);
    }
    batch.clear();
  }
}

void Publisher::queue_for_thread(std::vector<Message>& messages) {
  static_assert(std::is_nothrow_move_constructible_v<Message>);
  std::call_once(thread_started_, [this] { thread_ = std::thread([this] { run(); }); });
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex_);
    // Room first: once counted in held_, every message goes into the queue.
    queue_.reserve(queue_.size() + messages.size());
    held_.fetch_add(static_cast<long>(messages.size()), std::memory_order_acq_rel);
    wake = thread_idle_ && queue_.empty();
    for (Message& m : messages) queue_.push_back(std::move(m));
  }
  messages.clear();
  if (wake) ready_.notify_one();
}

void Publisher::publish(natsConnection* nc, const char* subject, const char* reply,
                        std::string_view payload, std::function<void(natsStatus)> on_failure,
                        std::function<natsStatus()> before) {
  auto message = [&] {
    return Message{nc,
                   std::string(subject),
                   reply != nullptr,
                   reply != nullptr ? reply : "",
                   std::string(payload),
                   std::move(on_failure),
                   std::move(before)};
  };
  auto to_thread = [&] {
    std::vector<Message> one;
    one.push_back(message());
    queue_for_thread(one);
  };
  if (before) {
    // Only a request's first message has one, and nothing of its caller comes before it.
    to_thread();
    return;
  }
  std::unique_lock lock(combining_mutex_);
  if (combining_) {
    // Behind this caller's earlier messages, whichever way those leave.
    pending_.push_back(message());
    return;
  }
  // Under the lock: what a combining thread handed to the publisher thread is counted in
  // held_ before that thread lets go, so no message overtakes one of the same caller there.
  if (up_.load(std::memory_order_acquire) && held_.load(std::memory_order_acquire) == 0) {
    combining_ = true;
    lock.unlock();
    natsConnection* target = nc != nullptr ? nc : current_.load(std::memory_order_acquire);
    natsStatus status = send(target, subject, reply, payload);
    if (reply == nullptr) (status == NATS_OK ? plain_sent_ : plain_failed_).fetch_add(1);
    if (status != NATS_OK) report_failure(on_failure, status);
    drain_combined();
    return;
  }
  to_thread();
}

void Publisher::on_refused_later(std::string_view subject, std::function<void(natsStatus)> hook) {
  std::lock_guard lock(hooks_mutex_);
  refusal_hooks_.insert_or_assign(std::string(subject), std::move(hook));
}

bool Publisher::report_refused_later(natsStatus status, std::string_view error_text) {
  const std::string_view subject = refused_subject(error_text);
  if (subject.empty()) return false;
  plain_failed_.fetch_add(1);
  std::function<void(natsStatus)> hook;
  {
    std::lock_guard lock(hooks_mutex_);
    auto it = refusal_hooks_.find(subject);
    if (it == refusal_hooks_.end() || !it->second) return false;
    hook = it->second;
  }
  hook(status);
  return true;
}

void Publisher::note_down() {
  up_.store(false, std::memory_order_release);
}

void Publisher::note_up() {
  // The client sends what it held for the new connection first.
  sent_while_down_.store(0, std::memory_order_release);
  up_.store(true, std::memory_order_release);
}

}  // namespace framework::natsx
