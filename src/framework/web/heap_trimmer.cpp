#include "framework/web/heap_trimmer.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>

namespace framework::web {

namespace {

// The allocator's own rule moves both thresholds up with the largest block freed so far: the
// mapping threshold up to 32 MiB, and the trim threshold to twice that, so that an arena keeps
// a free top of up to 64 MiB, which no trim reaches. Fixed values end that rule. Blocks below
// 32 MiB (a long list's array of records) still come from the arenas, where the next list
// reuses them without new page faults; an arena whose free top grows past 1 MiB gives the rest
// back at once.
constexpr int kMapThreshold = 32 << 20;
constexpr int kTrimThreshold = 1 << 20;

}  // namespace

HeapTrimmer::HeapTrimmer(Options options) : options_(options) {
  ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  thread_ = std::thread([this] { run(); });
}

HeapTrimmer::~HeapTrimmer() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

HeapTrimmer::Hold::Hold(HeapTrimmer* trimmer) : trimmer_(trimmer) {
  if (trimmer_ == nullptr) return;
  const std::lock_guard lock(trimmer_->mutex_);
  ++trimmer_->held_;
}

HeapTrimmer::Hold::~Hold() {
  if (trimmer_ == nullptr) return;
  {
    const std::lock_guard lock(trimmer_->mutex_);
    --trimmer_->held_;
  }
  trimmer_->released();
}

void HeapTrimmer::released() {
  const Clock::time_point now = Clock::now();
  {
    const std::lock_guard lock(mutex_);
    if (!pending_) first_ = now;
    pending_ = true;
    last_ = now;
  }
  wake_.notify_one();
}

void HeapTrimmer::run() {
  ::pthread_setname_np(::pthread_self(), "heap trimmer");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || pending_; });
    // A trim while large answers are held would give back what they are about to take again.
    for (;;) {
      if (stopping_) return;
      const Clock::time_point cap = first_ + options_.longest;
      const Clock::time_point due = held_ == 0 ? std::min(last_ + options_.quiet, cap) : cap;
      if (Clock::now() >= due) break;
      wake_.wait_until(lock, due);
    }
    pending_ = false;
    lock.unlock();
    ::malloc_trim(0);
    lock.lock();
  }
}

}  // namespace framework::web
