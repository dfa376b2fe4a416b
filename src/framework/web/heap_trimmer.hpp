// Gives the C heap's free memory back to the system after large answers.
//
// The allocator keeps what a freed list took (its records and their texts) in the arenas of the
// I/O threads that built it. On its own it gives back only the free top of an arena, once that
// is larger than a threshold that rises with every large block freed (up to 64 MiB); and
// malloc_trim(0) gives back the free pages inside the arenas, but not their tops. So the trimmer
// does both: it fixes the thresholds when it is made, and after large answers it trims. A trim
// takes time in proportion to what it gives back and locks each arena while it walks it: it runs
// on a thread of the trimmer's own, once no large answer is held (see Options), never per
// request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace framework::web {

struct HeapTrimmerOptions {
  // A trim waits until no large answer is held, and this long after the last was freed: a
  // burst of long lists is trimmed once, after it.
  std::chrono::milliseconds quiet{std::chrono::seconds(1)};
  // While large answers are held without a break, a trim follows the first one freed by at
  // most this much.
  std::chrono::milliseconds longest{std::chrono::seconds(60)};
};

class HeapTrimmer {
 public:
  using Options = HeapTrimmerOptions;

  // Fixes the thresholds of the process's allocator (blocks of 32 MiB or more mapped on their
  // own, free arena tops over 1 MiB given back) and starts the trimmer's thread. One per
  // process.
  explicit HeapTrimmer(Options options = {});
  // Stops and joins the thread; a trim not yet made is left out.
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // Held for as long as a large answer's memory is (nothing with a null trimmer); its end is a
  // release. Any thread; a lock taken briefly at each end.
  class Hold {
   public:
    explicit Hold(HeapTrimmer* trimmer);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    HeapTrimmer* trimmer_;
  };

  // The memory of a large answer that was not held has been freed.
  void released();

 private:
  using Clock = std::chrono::steady_clock;

  void run();

  const Options options_;
  // Guards what follows.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::size_t held_ = 0;     // holds now
  bool pending_ = false;     // a release since the last trim
  Clock::time_point first_;  // of the releases since the last trim
  Clock::time_point last_;
  std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace framework::web
