#include "framework/orm/gate.hpp"

#include <algorithm>

namespace framework::orm {

Gate::Pass Gate::enter(Waiter& w, int64_t party) {
  if (limit_ == 0) return Pass{};
  const Clock::time_point now = Clock::now();
  std::unique_lock lock(mutex_);
  sweep_locked(now);
  Party& p = parties_[party];
  p.seen = now;
  // Nobody in line could take a free place (admit_locked gives them out as they free), so one
  // that is free is this entry's if its party is under its share.
  if (inside_ < limit_ && p.inside < share_locked()) {
    ++inside_;
    ++p.inside;
    return Pass(this, &p, true);
  }
  Ticket ticket(w.wakeup(), p);
  link_locked(ticket);
  ++waits_;
  lock.unlock();
  bool woken = true;
  try {
    if (max_wait_.count() > 0) {
      woken = w.park_until(now + max_wait_);
    } else {
      w.park();
    }
  } catch (...) {
    // The waiter is being unwound (its thread ends): out of the line, or the place it was
    // given goes on to the next.
    lock.lock();
    if (ticket.admitted) {
      lock.unlock();
      leave(p);
    } else {
      unlink_locked(ticket);
    }
    throw;
  }
  if (!woken) {
    lock.lock();
    if (!ticket.admitted) {
      unlink_locked(ticket);
      ++gave_up_;
      return Pass(nullptr, nullptr, false);
    }
    // Given a place as its time ran out: the wakeup has been called and comes, or has come.
    lock.unlock();
    w.park();
  }
  return Pass(this, &p, true);  // admit_locked handed its place over: inside_ counts it already
}

void Gate::leave(Party& p) noexcept {
  std::lock_guard lock(mutex_);
  --inside_;
  --p.inside;
  admit_locked();
}

std::size_t Gate::share_locked() const {
  const std::size_t active = std::max<std::size_t>(parties_.size(), 1);
  return std::max<std::size_t>(1, (limit_ + active - 1) / active);
}

void Gate::link_locked(Ticket& t) {
  t.prev = tail_;
  (tail_ != nullptr ? tail_->next : head_) = &t;
  tail_ = &t;
  ++t.party->waiting;
  ++waiting_;
}

void Gate::unlink_locked(Ticket& t) {
  (t.prev != nullptr ? t.prev->next : head_) = t.next;
  (t.next != nullptr ? t.next->prev : tail_) = t.prev;
  t.prev = t.next = nullptr;
  --t.party->waiting;
  --waiting_;
}

void Gate::admit_locked() {
  if (head_ == nullptr || inside_ >= limit_) return;
  const std::size_t share = share_locked();
  Ticket* t = head_;
  while (t != nullptr && inside_ < limit_) {
    Ticket* next = t->next;
    if (t->party->inside < share) {
      unlink_locked(*t);
      ++inside_;
      ++t->party->inside;
      t->admitted = true;
      // Woken with the lock held: a waiter being unwound or timed out meanwhile (enter) waits
      // for the lock, so it is never freed while its wakeup runs. A wakeup only posts or
      // notifies; t is not touched after it.
      t->wakeup();
    }
    t = next;
  }
}

void Gate::sweep_locked(Clock::time_point now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + kActiveWindow;
  const std::size_t before = parties_.size();
  std::erase_if(parties_, [&](const auto& kv) {
    const Party& p = kv.second;
    return p.inside == 0 && p.waiting == 0 && now - p.seen > kActiveWindow;
  });
  if (parties_.size() < before) admit_locked();  // larger shares for the parties left
}

std::string Gate::gave_up_text() const {
  return "waited " + std::to_string(max_wait_.count()) + " ms for a place among the " +
         std::to_string(limit_) + " running statements (" + std::string(wait_setting_) +
         "; the database is slow or a lock in it is held)";
}

uint64_t Gate::waits() {
  std::lock_guard lock(mutex_);
  return waits_;
}

uint64_t Gate::gave_up() {
  std::lock_guard lock(mutex_);
  return gave_up_;
}

std::size_t Gate::inside() {
  std::lock_guard lock(mutex_);
  return inside_;
}

std::size_t Gate::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::size_t Gate::share() {
  std::lock_guard lock(mutex_);
  return share_locked();
}

}  // namespace framework::orm
