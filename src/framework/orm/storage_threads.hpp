// The storage threads: where storage work that may block for long runs (opening a connection,
// waiting for one at the open limit, and every job of a thread that hosts no fibers). A thread
// is started when work finds none idle, up to the limit; the connection pool enforces the
// database's limits, so the threads only need to be as many as may wait at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/orm/waiter.hpp"

namespace framework::orm {

// Owned by the application (or a test), which hands it to the fiber hosts and to offload; it
// must outlive every job posted to it. Ending it lets the started threads finish the queued
// jobs, then joins them.
class StorageThreads {
 public:
  StorageThreads() = default;
  StorageThreads(const StorageThreads&) = delete;
  StorageThreads& operator=(const StorageThreads&) = delete;
  ~StorageThreads();

  // The most threads (at least one; 64 until set). Set at start-up, before serving.
  void set_limit(std::size_t limit);

  // Runs job->run and then job->finish on a storage thread. Without memory for the queue, or
  // for a thread when none has started, it throws and leaves job with the caller.
  void post(std::unique_ptr<Job>&& job);

  // Storage threads started so far.
  std::size_t count();

 private:
  void serve();

  std::mutex mutex_;  // guards everything below
  std::condition_variable work_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for work
  std::size_t limit_ = 64;
  bool stopping_ = false;
};

}  // namespace framework::orm
