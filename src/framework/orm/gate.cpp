#include "framework/orm/gate.hpp"

#include <algorithm>

namespace framework::orm {

Gate::Pass Gate::enter(Waiter& w) {
  if (limit_ == 0) return Pass{};
  std::unique_lock lock(mutex_);
  if (inside_ < limit_) {
    ++inside_;
    return Pass(this);
  }
  Ticket ticket(w.wakeup());
  line_.push_back(&ticket);
  ++waits_;
  lock.unlock();
  try {
    w.park();
  } catch (...) {
    // The waiter is being unwound (its thread ends): out of the line, or the place it was
    // given goes on to the next.
    lock.lock();
    if (ticket.admitted) {
      lock.unlock();
      leave();
    } else {
      line_.erase(std::find(line_.begin(), line_.end(), &ticket));
    }
    throw;
  }
  return Pass(this);  // leave() handed its place over: inside_ counts it already
}

void Gate::leave() {
  std::lock_guard lock(mutex_);
  if (line_.empty()) {
    --inside_;
    return;
  }
  Ticket* next = line_.front();
  line_.pop_front();
  next->admitted = true;
  // Woken with the lock held: a waiter being unwound meanwhile (enter's catch) waits for the lock,
  // so it is never freed while its wakeup runs. A wakeup only posts or notifies.
  next->wakeup();
}

uint64_t Gate::waits() {
  std::lock_guard lock(mutex_);
  return waits_;
}

std::size_t Gate::inside() {
  std::lock_guard lock(mutex_);
  return inside_;
}

std::size_t Gate::waiting() {
  std::lock_guard lock(mutex_);
  return line_.size();
}

}  // namespace framework::orm
