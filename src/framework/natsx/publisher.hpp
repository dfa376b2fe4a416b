// Publishing that never makes an I/O thread wait for a reconnect. While the client reconnects
// it holds its connection lock for the whole dial of a server, so a publish then blocks for the
// dial's time-out. While the connection is up (as its callbacks tell) and nothing is held back,
// a message is handed to the client at once; otherwise, and for work that needs the client's
// lock anyway (the reply subscription), it goes through one publisher thread, which alone waits
// for the client. Messages of one caller keep their order.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace framework::natsx {

class Publisher {
 public:
  // `current` is the client connection a message without one of its own is sent on, read when
  // it is sent: after the owner replaces a closed connection, held-back messages go out on the
  // new one.
  explicit Publisher(const std::atomic<natsConnection*>& current);
  // Sends what is still queued and stops the publisher thread.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Publishes payload on subject, with the reply subject unless reply is null, without waiting
  // for a reconnect; on `nc`, or on the current connection when nc is null. A message with
  // before() goes through the publisher thread, which runs it first (a failure there stands for
  // the publish's). on_failure(status), when given, runs if the message is refused, on whichever
  // thread sent it: the caller's, another caller's that took it along, or the publisher thread;
  // so it must only hand the outcome on.
  void publish(natsConnection* nc, const char* subject, const char* reply, std::string_view payload,
               std::function<void(natsStatus)> on_failure = {},
               std::function<natsStatus()> before = {});

  // A publish the server refuses after it was sent (for lack of permission) reaches only the
  // connection's asynchronous error handler, as an error text that names the subject. The
  // handler passes it to report_refused_later, which runs the hook set for that subject with
  // on_refused_later (one per subject, the last one set) and gives whether there was one. The
  // hook runs on the client's callback thread, so it must only hand the outcome on.
  void on_refused_later(std::string_view subject, std::function<void(natsStatus)> hook);
  bool report_refused_later(natsStatus status, std::string_view error_text);

  // Starts the publisher thread now, unless it runs already (publish starts it when it first
  // needs it otherwise); without memory for it, the next message that needs it tries again.
  void start_thread() noexcept;

  // What the connection's disconnected and reconnected callbacks tell.
  void note_down();
  void note_up();
  bool up() const { return up_.load(std::memory_order_acquire); }

  // Messages queued for or being published by the publisher thread, and messages handed to the
  // client while the connection was down (the client holds those until it reconnects).
  long held() const { return held_.load(std::memory_order_acquire); }
  long sent_while_down() const { return sent_while_down_.load(std::memory_order_acquire); }
  // Messages without a reply subject (the fire-and-forget ones) handed to the client so far.
  uint64_t plain_sent() const { return plain_sent_.load(std::memory_order_acquire); }
  // Such messages the client refused, or the server did after they were sent.
  uint64_t plain_failed() const { return plain_failed_.load(std::memory_order_acquire); }

 private:
  struct Message {
    natsConnection* nc = nullptr;  // null: the current connection when it is sent
    std::string subject;
    bool has_reply = false;
    std::string reply;
    std::string payload;
    std::function<void(natsStatus)> on_failure;
    std::function<natsStatus()> before;
  };

  // None of these throws: a message whose before() or on_failure runs out of memory fails, or
  // loses its report, alone.
  void send_one(Message& m) noexcept;
  void drain_combined() noexcept;
  void run() noexcept;
  // Hands messages to the publisher thread, in order, leaving `messages` empty; or throws (no
  // memory for the queue, no thread) and hands over nothing.
  void queue_for_thread(std::vector<Message>& messages);

  const std::atomic<natsConnection*>& current_;

  // Publishes held back while another thread was handing a message to the client. The client
  // writes each message under its connection lock, so threads publishing at once queue on that
  // lock (and sleep in it). Instead, the thread that finds nobody publishing becomes the
  // publisher for a while: it sends its own message and then those the others left here, which
  // return at once. Whether the connection is up is read under this lock too: a message decided
  // for the publisher thread while another caller's earlier one still waits here would overtake
  // it.
  std::mutex combining_mutex_;
  std::vector<Message> pending_;
  bool combining_ = false;
  std::atomic<bool> up_{true};
  std::atomic<long> held_{0};  // messages queued for or being published by the thread
  std::atomic<long> sent_while_down_{0};
  std::atomic<uint64_t> plain_sent_{0};
  std::atomic<uint64_t> plain_failed_{0};

  std::mutex queue_mutex_;
  std::condition_variable ready_;
  std::vector<Message> queue_;
  bool thread_idle_ = false;
  bool stopping_ = false;
  std::once_flag thread_started_;
  std::thread thread_;

  std::mutex hooks_mutex_;
  std::map<std::string, std::function<void(natsStatus)>, std::less<>> refusal_hooks_;
};

}  // namespace framework::natsx
