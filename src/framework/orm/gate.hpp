// The statements of a pool that wait for the server's answer at once, at most a limit; the
// others wait their turn here, first come, first served. With hundreds of connections busy at
// once, a database with a thread per connection serves them in whatever order its threads get
// the CPU: some wait many times as long as the rest. A queue in front of it keeps that order.
//
// The places are shared fairly between parties (a key each statement brings, e.g. whose request
// it serves): one party holds at most max(1, ceil(limit / active parties)) at once, the active
// ones being those holding a place, waiting for one, or seen entering within the last second.
// A party alone may thus use every place, but one whose statements hang (on a lock in the
// server) never takes the places the others need. A place that frees goes to the first in line
// whose party is under its share. An entry that has waited longer than the wait bound gives up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "framework/orm/waiter.hpp"

namespace framework::orm {

class Gate {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a party that held and asked for nothing still counts as active.
  static constexpr Clock::duration kActiveWindow = std::chrono::seconds(1);

  // limit 0: no limit; nothing is counted or queued. max_wait: how long an entry may wait in
  // line before it gives up; zero or less, as long as it takes.
  explicit Gate(std::size_t limit = 0, std::chrono::milliseconds max_wait = {})
      : limit_(limit), max_wait_(max_wait) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() = default;

  struct Party;

  // A place taken, given back when it ends; or none, when the entry gave up waiting (false).
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept
        : gate_(other.gate_), party_(other.party_), admitted_(other.admitted_) {
      other.gate_ = nullptr;
    }
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->leave(*party_);
    }
    explicit operator bool() const { return admitted_; }

   private:
    friend class Gate;
    Pass(Gate* gate, Party* party, bool admitted)
        : gate_(gate), party_(party), admitted_(admitted) {}
    Gate* gate_ = nullptr;
    Party* party_ = nullptr;
    bool admitted_ = true;
  };

  // Takes a place for party, parking w in line while there is none for it. Gives no place (a
  // false Pass) once w has waited longer than the wait bound; see gave_up_text.
  Pass enter(Waiter& w, int64_t party = 0);

  std::size_t limit() const { return limit_; }
  // What a statement that gave up says: how long it waited for which limit, and what sets it.
  std::string gave_up_text() const;
  // The name of the setting of the wait bound as the application calls it, for gave_up_text
  // (text of static storage). Set at start-up, before any statement may wait.
  void set_wait_setting(std::string_view name) { wait_setting_ = name; }

  // Entries that had to wait their turn, and those that gave up waiting, since the gate was made.
  uint64_t waits();
  uint64_t gave_up();
  // Places taken at the moment, and entries waiting in line for one.
  std::size_t inside();
  std::size_t waiting();
  // The places a party may hold at once now.
  std::size_t share();

  struct Party {
    std::size_t inside = 0;
    std::size_t waiting = 0;
    Clock::time_point seen;
  };

 private:
  // Waits in line on its waiter's stack, linked into the line.
  struct Ticket {
    Ticket(Wakeup wake, Party& p) : wakeup(wake), party(&p) {}
    Wakeup wakeup;
    Party* party;
    Ticket* prev = nullptr;
    Ticket* next = nullptr;
    bool admitted = false;
  };

  void leave(Party& p) noexcept;
  // With the lock held: the parties' shares and the line.
  std::size_t share_locked() const;
  void link_locked(Ticket& t);
  void unlink_locked(Ticket& t);
  // Gives free places to the first in line whose parties are under their shares.
  void admit_locked();
  // Forgets the parties idle for longer than the window, at most once a window; their shares
  // go to the others.
  void sweep_locked(Clock::time_point now);

  const std::size_t limit_;
  const std::chrono::milliseconds max_wait_;
  std::string_view wait_setting_ = "the wait bound";
  // Guards what follows, and is held while the next waiter is woken (a post or a notify).
  std::mutex mutex_;
  std::size_t inside_ = 0;
  std::size_t waiting_ = 0;
  Ticket* head_ = nullptr;
  Ticket* tail_ = nullptr;
  // Node-based: a party stays where it is while passes and tickets point at it, and is
  // forgotten only once it holds and asks for nothing.
  std::unordered_map<int64_t, Party> parties_;
  Clock::time_point next_sweep_;
  uint64_t waits_ = 0;
  uint64_t gave_up_ = 0;
};

}  // namespace framework::orm
