// A health check of the database: a connection of its own, pinged on a thread of its own, so
// that no request ever waits for it and no request's connection is taken for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "framework/orm/handles.hpp"
#include "framework/status.hpp"

namespace framework::orm {

class Pool;

class Probe {
 public:
  // Pings the server of pool's settings every `every`, each attempt (connect and ping) bounded
  // by `limit`. pool must outlive the probe.
  explicit Probe(const Pool& pool, std::chrono::milliseconds every = std::chrono::seconds(1),
                 std::chrono::seconds limit = std::chrono::seconds(1));
  // Stops the thread and closes its connection.
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Success when the server answered a ping within `fresh`; otherwise a failure whose text is
  // one line: "database: <the client's error>", or "database: no answer for 3.2s".
  Status state(std::chrono::milliseconds fresh = std::chrono::seconds(2)) const;

 private:
  void run();
  void ping_once();

  const Pool& pool_;
  const std::chrono::milliseconds every_;
  const std::chrono::seconds limit_;
  Connection conn_;  // the probe thread's alone
  // When conn_ was opened: it is opened again once older than the pool's lifetime, so that, as
  // the pool's own, it leaves a database node taken out of a balancer (probe thread only).
  std::chrono::steady_clock::time_point opened_;

  // Guards what follows.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool answered_ = false;  // a ping has ever been answered
  std::chrono::steady_clock::time_point last_answer_;
  std::string last_error_;  // of the last attempt; empty when it was answered
  std::thread thread_;      // last: it starts once the rest is in place
};

}  // namespace framework::orm
