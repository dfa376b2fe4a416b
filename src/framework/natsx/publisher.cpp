#include "framework/natsx/publisher.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace framework::natsx {
namespace {

struct Message {
  natsConnection* nc = nullptr;
  std::string subject;
  bool has_reply = false;
  std::string reply;
  std::string payload;
  std::function<void(natsStatus)> on_failure;
  std::function<natsStatus()> before;
};

// The publisher thread runs until the process ends, so its state is never destroyed: a
// condition variable destroyed at exit while the thread waits on it would hang the exit.
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<Message> messages;
  bool publisher_idle = false;
};
Queue& q = *new Queue;
std::once_flag thread_started;
std::atomic<bool> connection_up{true};
std::atomic<long> held{0};  // messages queued or being published by the thread

natsStatus send(natsConnection* nc, const char* subject, const char* reply,
                std::string_view payload) {
  const int size = static_cast<int>(payload.size());
  // The client refuses an empty reply subject in PublishRequest: plain messages use Publish.
  return reply != nullptr ? natsConnection_PublishRequest(nc, subject, reply, payload.data(), size)
                          : natsConnection_Publish(nc, subject, payload.data(), size);
}

// Publishes held back while another thread was handing a message to the client. The client
// writes each message under its connection lock, so threads publishing at once queue on that
// lock (and sleep in it). Instead, the thread that finds nobody publishing becomes the
// publisher for a while: it sends its own message and then those the others left here, which
// return at once.
struct Combining {
  std::mutex mutex;
  std::vector<Message> pending;
  bool busy = false;
};
Combining& combining = *new Combining;
// Batches one combining thread sends before it hands what is left to the publisher thread.
constexpr int kCombiningTurns = 4;

// Runs the message's before() when it has one, sends it, and reports a refusal.
void send_one(Message& m) {
  natsStatus status = m.before ? m.before() : NATS_OK;
  if (status == NATS_OK) {
    status = send(m.nc, m.subject.c_str(), m.has_reply ? m.reply.c_str() : nullptr, m.payload);
  }
  if (status != NATS_OK && m.on_failure) m.on_failure(status);
}

void start_publisher_thread();
void queue_for_publisher(std::vector<Message>& messages);

// With combining.busy set by the caller: sends what the others left, then clears it.
void drain_combined() {
  std::vector<Message> batch;
  for (int turn = 0;; ++turn) {
    {
      std::lock_guard lock(combining.mutex);
      if (combining.pending.empty()) {
        combining.busy = false;
        return;
      }
      if (turn == kCombiningTurns || !connection_up.load(std::memory_order_acquire)) {
        // Enough of other threads' work, or the client is reconnecting (and would hold this
        // thread for the dial): the publisher thread takes the rest, in order.
        queue_for_publisher(combining.pending);
        combining.busy = false;
        return;
      }
      batch.swap(combining.pending);
    }
    for (Message& m : batch) send_one(m);
    batch.clear();
  }
}

void run_publisher() {
  std::vector<Message> batch;
  for (;;) {
    {
      std::unique_lock lock(q.mutex);
      q.publisher_idle = true;
      q.ready.wait(lock, [] { return !q.messages.empty(); });
      q.publisher_idle = false;
      batch.swap(q.messages);
    }
    for (Message& m : batch) {
      send_one(m);
      held.fetch_sub(1, std::memory_order_acq_rel);
    }
    batch.clear();
  }
}

void start_publisher_thread() {
  std::call_once(thread_started, [] { std::thread(run_publisher).detach(); });
}

// Hands messages to the publisher thread, in order, leaving `messages` empty.
void queue_for_publisher(std::vector<Message>& messages) {
  start_publisher_thread();
  held.fetch_add(static_cast<long>(messages.size()), std::memory_order_acq_rel);
  bool wake = false;
  {
    std::lock_guard lock(q.mutex);
    wake = q.publisher_idle && q.messages.empty();
    for (Message& m : messages) q.messages.push_back(std::move(m));
  }
  messages.clear();
  if (wake) q.ready.notify_one();
}

}  // namespace

void publish(natsConnection* nc, const char* subject, const char* reply, std::string_view payload,
             std::function<void(natsStatus)> on_failure, std::function<natsStatus()> before) {
  auto message = [&] {
    return Message{nc,
                   std::string(subject),
                   reply != nullptr,
                   reply != nullptr ? reply : "",
                   std::string(payload),
                   std::move(on_failure),
                   std::move(before)};
  };
  if (!before && connection_up.load(std::memory_order_acquire)) {
    std::unique_lock lock(combining.mutex);
    // Under the lock: what a combining thread handed to the publisher thread is counted in
    // `held` before that thread lets go, so no message overtakes one of the same caller there.
    if (held.load(std::memory_order_acquire) == 0) {
      if (combining.busy) {
        combining.pending.push_back(message());
        return;
      }
      combining.busy = true;
      lock.unlock();
      natsStatus status = send(nc, subject, reply, payload);
      if (status != NATS_OK && on_failure) on_failure(status);
      drain_combined();
      return;
    }
  }
  std::vector<Message> one;
  one.push_back(message());
  queue_for_publisher(one);
}

namespace {

struct RefusalHooks {
  std::mutex mutex;
  std::map<std::string, std::function<void(natsStatus)>, std::less<>> by_subject;
};
// Never destroyed: the client's callback thread may report a refusal while the process exits.
RefusalHooks& refusal_hooks = *new RefusalHooks;

// The subject of a publish that the server's error text says it refused, or "".
std::string_view refused_subject(std::string_view text) {
  constexpr std::string_view kMarker = "Permissions Violation for Publish to \"";
  const std::size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return {};
  text.remove_prefix(at + kMarker.size());
  const std::size_t end = text.find('"');
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end);
}

}  // namespace

void on_refused_later(std::string_view subject, std::function<void(natsStatus)> hook) {
  std::lock_guard lock(refusal_hooks.mutex);
  refusal_hooks.by_subject.insert_or_assign(std::string(subject), std::move(hook));
}

bool report_refused_later(natsStatus status, std::string_view error_text) {
  const std::string_view subject = refused_subject(error_text);
  if (subject.empty()) return false;
  std::function<void(natsStatus)> hook;
  {
    std::lock_guard lock(refusal_hooks.mutex);
    auto it = refusal_hooks.by_subject.find(subject);
    if (it == refusal_hooks.by_subject.end() || !it->second) return false;
    hook = it->second;
  }
  hook(status);
  return true;
}

void note_disconnected(natsConnection*, void*) {
  connection_up.store(false, std::memory_order_release);
}

void note_reconnected(natsConnection*, void*) {
  connection_up.store(true, std::memory_order_release);
}

}  // namespace framework::natsx
