#include "framework/natsx/publisher.hpp"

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
      const int size = static_cast<int>(m.payload.size());
      if (m.before) {
        natsStatus status = m.before();
        if (status != NATS_OK) {
          if (m.on_failure) m.on_failure(status);
          continue;
        }
      }
      // The client refuses an empty reply subject in PublishRequest: plain messages use Publish.
      natsStatus status =
          m.has_reply ? natsConnection_PublishRequest(m.nc, m.subject.c_str(), m.reply.c_str(),
                                                      m.payload.data(), size)
                      : natsConnection_Publish(m.nc, m.subject.c_str(), m.payload.data(), size);
      if (status != NATS_OK && m.on_failure) m.on_failure(status);
    }
    batch.clear();
  }
}

}  // namespace

void publish(natsConnection* nc, std::string_view subject, const char* reply,
             std::string_view payload, std::function<void(natsStatus)> on_failure,
             std::function<natsStatus()> before) {
  std::call_once(thread_started, [] { std::thread(run_publisher).detach(); });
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

}  // namespace framework::natsx
