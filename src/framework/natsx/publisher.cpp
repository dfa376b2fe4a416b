#include "framework/natsx/publisher.hpp"

#include <atomic>
#include <condition_variable>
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
      natsStatus status = m.before ? m.before() : NATS_OK;
      if (status == NATS_OK) {
        status = send(m.nc, m.subject.c_str(), m.has_reply ? m.reply.c_str() : nullptr, m.payload);
      }
      if (status != NATS_OK && m.on_failure) m.on_failure(status);
      held.fetch_sub(1, std::memory_order_acq_rel);
    }
    batch.clear();
  }
}

}  // namespace

void publish(natsConnection* nc, const char* subject, const char* reply, std::string_view payload,
             std::function<void(natsStatus)> on_failure, std::function<natsStatus()> before) {
  if (!before && connection_up.load(std::memory_order_acquire) &&
      held.load(std::memory_order_acquire) == 0) {
    natsStatus status = send(nc, subject, reply, payload);
    if (status != NATS_OK && on_failure) on_failure(status);
    return;
  }
  std::call_once(thread_started, [] { std::thread(run_publisher).detach(); });
  held.fetch_add(1, std::memory_order_acq_rel);
  bool wake = false;
  {
    std::lock_guard lock(q.mutex);
    q.messages.push_back(Message{nc, std::string(subject), reply != nullptr,
                                 reply != nullptr ? reply : "", std::string(payload),
                                 std::move(on_failure), std::move(before)});
    wake = q.publisher_idle && q.messages.size() == 1;
  }
  if (wake) q.ready.notify_one();
}

void note_disconnected(natsConnection*, void*) {
  connection_up.store(false, std::memory_order_release);
}

void note_reconnected(natsConnection*, void*) {
  connection_up.store(true, std::memory_order_release);
}

}  // namespace framework::natsx
