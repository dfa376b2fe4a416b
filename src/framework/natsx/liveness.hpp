// Whether the requests over a link get answers, as their outcomes tell; and, while they go
// unanswered, whether the link's server still answers a ping.
//
// A connection to a server that has stopped (frozen, or cut off without a word) stays "up" for
// the client until its pings have gone unanswered for a few ping intervals: meanwhile every
// request waits for its time-out. The requests themselves are the first to know. A request
// counts against the link only when nothing sent after it was answered, so one late reply among
// answered ones changes nothing.
//
// Once requests go unanswered, the server is asked (a PING and its PONG, on a thread of its
// own): a server that answers has the requests' peer behind it to blame, not the link. The ping
// is what tells that the link works again when no requests come any more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace framework::natsx {

class Connection;

class Liveness {
 public:
  using Clock = std::chrono::steady_clock;

  // Pings the server of link's connection in use when link_answers() needs it: each ping
  // bounded by `limit`, one at a time, at most one per `every`. link must outlive it.
  explicit Liveness(Connection& link, std::chrono::milliseconds limit = std::chrono::seconds(1),
                    std::chrono::milliseconds every = std::chrono::seconds(1));
  // Stops the thread, after the ping under way (at most `limit`).
  ~Liveness();
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // A request sent at `sent` got its reply, or got none (it timed out, or no one listens on its
  // subject). From any thread; no lock, and an answered one writes the shared state at most
  // once per 10 ms of sending times.
  void answered(Clock::time_point sent) noexcept;
  void unanswered(Clock::time_point sent) noexcept;

  // False while a request went unanswered and none sent after it was answered.
  bool requests_answered() const noexcept;

  // True when the requests are answered, or the server answered a ping sent after the latest
  // unanswered request left. Otherwise asks for such a ping (never waiting for it) and is false
  // once one has gone unanswered for its limit; true until then.
  bool link_answers();

 private:
  void run();

  Connection& link_;
  const std::chrono::milliseconds limit_;
  const std::chrono::milliseconds every_;

  // Sending times (Clock ticks) of the latest answered and unanswered request.
  std::atomic<int64_t> answered_;
  std::atomic<int64_t> unanswered_;

  // Guards what follows.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool wanted_ = false;  // a ping is asked for, or under way
  int64_t asked_;        // when the latest ping was asked for
  int64_t ponged_;       // sending time of the latest ping that was answered
  int64_t ping_failed_;  // sending time of the latest ping that was not
  std::thread thread_;   // last: it starts once the rest is in place
};

}  // namespace framework::natsx
