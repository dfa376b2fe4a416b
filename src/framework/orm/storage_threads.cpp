#include "framework/orm/storage_threads.hpp"

#include <poll.h>

#include <cerrno>
#include <mutex>

namespace framework::orm {

StorageThreads::~StorageThreads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void StorageThreads::set_limit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  limit_ = limit == 0 ? 1 : limit;
}

void StorageThreads::post(std::unique_ptr<Job>&& job) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(job));  // or nothing moved, when it throws
  // A new thread only when every started one is busy: waiting at the open limit holds its
  // thread, so as many as may wait at once are needed, but no more.
  if (queue_.size() > idle_ && threads_.size() < limit_) {
    try {
      threads_.emplace_back([this] { serve(); });
      return;
    } catch (...) {
      // No memory for another thread: the started ones take the job in turn, or, with none
      // started, the caller gets it back.
      if (threads_.empty()) {
        job = std::move(queue_.back());
        queue_.pop_back();
        throw;
      }
    }
  }
  lock.unlock();
  work_.notify_one();
}

std::size_t StorageThreads::count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void StorageThreads::serve() {
  BlockingWaiter waiter;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job->run(waiter);
    } catch (...) {
      job->fail(std::current_exception());
    }
    Job& done = *job;
    done.finish(std::move(job));
    lock.lock();
  }
}

int wait_blocking(MYSQL* conn, int status) {
  pollfd p{};
  p.fd = mysql_get_socket(conn);
  if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  int ready = 0;
  if (p.revents & POLLIN) ready |= MYSQL_WAIT_READ;
  if (p.revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
  if (p.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
  // An error or hang-up: the client finds out by trying what it waited for.
  return ready != 0 ? ready : status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
}

Wakeup Waiter::wakeup() {
  std::lock_guard lock(park_mutex_);
  woken_ = false;
  return Wakeup(
      [](void* arg) {
        auto* w = static_cast<Waiter*>(arg);
        std::lock_guard lock(w->park_mutex_);
        w->woken_ = true;
        w->park_cv_.notify_one();
      },
      this);
}

void Waiter::park() {
  std::unique_lock lock(park_mutex_);
  park_cv_.wait(lock, [this] { return woken_; });
}

bool Waiter::park_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(park_mutex_);
  return park_cv_.wait_until(lock, deadline, [this] { return woken_; });
}

Waiter& blocking_waiter() {
  thread_local BlockingWaiter waiter;
  return waiter;
}

}  // namespace framework::orm
