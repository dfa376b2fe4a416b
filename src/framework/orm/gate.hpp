// The statements of a pool that wait for the server's answer at once, at most a limit; the
// others wait their turn here, first come, first served. With hundreds of connections busy at
// once, a database with a thread per connection serves them in whatever order its threads get
// the CPU: some wait many times as long as the rest. A queue in front of it keeps that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "framework/orm/waiter.hpp"

namespace framework::orm {

class Gate {
 public:
  // 0: no limit; nothing is counted or queued.
  explicit Gate(std::size_t limit = 0) : limit_(limit) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A place taken, given back when it ends.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->leave();
    }

   private:
    friend class Gate;
    explicit Pass(Gate* gate) : gate_(gate) {}
    Gate* gate_ = nullptr;
  };

  // Takes a place, parking w in line while every place is taken.
  Pass enter(Waiter& w);

  std::size_t limit() const { return limit_; }
  // Entries that had to wait their turn, since the gate was made.
  uint64_t waits();
  // Places taken at the moment, and entries waiting in line for one.
  std::size_t inside();
  std::size_t waiting();

 private:
  struct Ticket {
    explicit Ticket(Wakeup wake) : wakeup(wake) {}
    Wakeup wakeup;
    bool admitted = false;
  };

  void leave();

  const std::size_t limit_;
  // Guards what follows, and is held while the next waiter is woken (a post or a notify).
  std::mutex mutex_;
  std::size_t inside_ = 0;
  std::deque<Ticket*> line_;
  uint64_t waits_ = 0;
};

}  // namespace framework::orm
