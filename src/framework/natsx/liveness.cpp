#include "framework/natsx/liveness.hpp"

#include <nats/nats.h>

#include <limits>

#include "framework/natsx/link.hpp"

namespace framework::natsx {
namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
// Answered requests move their shared time on by this much at least: with requests from every
// I/O thread, a write for each would hand its cache line from core to core. An unanswered
// request sent less than this after the one recorded counts as answered.
constexpr int64_t kGrain = std::chrono::nanoseconds(std::chrono::milliseconds(10)).count();

int64_t ticks(Liveness::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Moves `at` on to t when t is later than it by more than `by`.
void advance(std::atomic<int64_t>& at, int64_t t, int64_t by) noexcept {
  int64_t seen = at.load(std::memory_order_relaxed);
  while (t - by > seen && !at.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
  }
}

}  // namespace

Liveness::Liveness(Connection& link, std::chrono::milliseconds limit,
                   std::chrono::milliseconds every)
    : link_(link),
      limit_(limit),
      every_(every),
      answered_(kNever),
      unanswered_(kNever),
      asked_(kNever),
      ponged_(kNever),
      ping_failed_(kNever),
      thread_([this] { run(); }) {}

Liveness::~Liveness() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Liveness::answered(Clock::time_point sent) noexcept {
  advance(answered_, ticks(sent), kGrain);
}

void Liveness::unanswered(Clock::time_point sent) noexcept {
  advance(unanswered_, ticks(sent), 0);
}

bool Liveness::requests_answered() const noexcept {
  const int64_t silent = unanswered_.load(std::memory_order_relaxed);
  if (silent == kNever) return true;
  const int64_t answered = answered_.load(std::memory_order_relaxed);
  return answered != kNever && silent <= answered + kGrain;
}

bool Liveness::link_answers() {
  if (requests_answered()) return true;
  const int64_t silent = unanswered_.load(std::memory_order_relaxed);
  bool wake = false;
  bool answers = true;
  {
    const std::lock_guard lock(mutex_);
    if (ponged_ >= silent) return true;
    const int64_t now = ticks(Clock::now());
    if (!wanted_ &&
        (asked_ == kNever || now - asked_ >= std::chrono::nanoseconds(every_).count())) {
      wanted_ = wake = true;
      asked_ = now;
    }
    answers = ping_failed_ < silent;
  }
  if (wake) wake_.notify_all();
  return answers;
}

void Liveness::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || wanted_; });
    if (stopping_) return;
    lock.unlock();
    const int64_t sent = ticks(Clock::now());
    natsConnection* nc = link_.client();
    const natsStatus status =
        nc == nullptr ? NATS_INVALID_ARG : natsConnection_FlushTimeout(nc, limit_.count());
    lock.lock();
    (status == NATS_OK ? ponged_ : ping_failed_) = sent;
    wanted_ = false;
  }
}

}  // namespace framework::natsx
