/*
 * Watches a database from a background thread that pings over its own connection, then sleeps
 * until the next round or the stop. Each round leaves its outcome under the mutex, and state()
 * judges from that alone, so asking never touches the connection.
 */
#include "framework/orm/probe.hpp"

#include <cstdio>
#include <new>

#include "framework/orm/pool.hpp"

namespace framework::orm {

Probe::Probe(const Pool& pool, std::chrono::milliseconds every, std::chrono::seconds limit)
    : pool_(pool), every_(every), limit_(limit), thread_([this] { run(); }) {}

Probe::~Probe() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Probe::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Unlocked while pinging, so that state() and the destructor's setting of the flag do not wait
    // for the network.
    lock.unlock();
    try {
      ping_once();
    } catch (const std::bad_alloc&) {
      // No memory for the connection or its error text: a failed check, tried again next time
      // (the text is short enough to need no memory of its own).
      lock.lock();
      last_error_ = "out of memory";
      lock.unlock();
    }
    lock.lock();
    wake_.wait_for(lock, every_, [this] { return stopping_; });
  }
}

void Probe::ping_once() {
  std::string error;
  const auto lifetime = pool_.max_lifetime();
  if (conn_ != nullptr && lifetime.count() > 0 &&
      std::chrono::steady_clock::now() - opened_ >= lifetime) {
    conn_.reset();
  }
  if (conn_ == nullptr) {
    Result<Connection> opened = pool_.connect_outside(limit_);
    if (opened.ok()) {
      conn_ = std::move(opened).value();
      opened_ = std::chrono::steady_clock::now();
    } else {
      error = opened.message();
    }
  }
  // After a failed connect there is nothing to ping, and the connect's error stands.
  if (conn_ != nullptr && mysql_ping(conn_.get()) != 0) {
    error = error_text(mysql_errno(conn_.get()), mysql_error(conn_.get()));
    conn_.reset();  // a new one next time
  }
  std::lock_guard lock(mutex_);
  last_error_ = error;
  if (error.empty()) {
    answered_ = true;
    last_answer_ = std::chrono::steady_clock::now();
  }
}

Status Probe::state(std::chrono::milliseconds fresh) const {
  std::lock_guard lock(mutex_);
  const auto since = std::chrono::steady_clock::now() - last_answer_;
  // A recent answer outweighs a newer error: with fresh at 2s, a ping failing 1s after a good one
  // still gives success, and 3s after it the error is returned.
  if (answered_ && since <= fresh) return {};
  if (!last_error_.empty()) return Status::failure("database: " + last_error_);
  if (!answered_) return Status::failure("database: not checked yet");
  char text[64];
  std::snprintf(text, sizeof text, "database: no answer for %.1fs",
                std::chrono::duration<double>(since).count());
  return Status::failure(text);
}

}  // namespace framework::orm
