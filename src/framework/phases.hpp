// Where a request's time goes, for benchmarks: a build configured with -DDR_PHASES=ON stamps
// each request at the steps below and, when the process ends, writes every stamped request to
// the file named by DR_PHASES_FILE (default phases.<pid> in the working directory), one line of
// nanosecond stamps per request, in the order of Step; 0 for a step the request did not take.
// bench/phases reads them. In every other build all of this compiles to nothing.
#pragma once

#include <array>
#include <cstdint>

#ifdef DR_PHASES
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>
#endif

namespace framework::phases {

enum Step : std::size_t {
  Start,     // the request's head has been read
  Handler,   // its handler begins
  Asked,     // the token check is sent
  Replied,   // its reply reaches the NATS client's delivery thread
  Checked,   // the handler goes on with the outcome
  Job,       // the storage job begins in its fiber
  Pool,      // a statement asks the pool for a connection
  Leased,    // and has one
  Admitted,  // its execute is let through the running limit
  Answered,  // the server's answer to the execute has come
  JobEnd,    // the storage job ends (its rows read)
  Written,   // the answer is written
  kSteps
};

#ifdef DR_PHASES
inline constexpr bool kOn = true;
#else
inline constexpr bool kOn = false;
#endif

struct Record {
#ifdef DR_PHASES
  std::array<int64_t, kSteps> at{};
#endif
};

#ifdef DR_PHASES

inline int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void stamp(Record* r, Step s) {
  if (r != nullptr) r->at[s] = now();
}
inline void stamp_at(Record* r, Step s, int64_t at) {
  if (r != nullptr) r->at[s] = at;
}

namespace detail {
// One thread's records; its lock is taken by the thread for each record and by write_all (which
// may run while a request still ends, after a drain that ran out of time).
struct Records {
  std::mutex mutex;
  std::vector<Record> records;
};
// Every thread's records, kept until the end.
struct Kept {
  std::mutex mutex;
  std::vector<std::unique_ptr<Records>> threads;
};
inline Kept& kept() {
  static Kept k;
  return k;
}
inline Records& mine() {
  thread_local Records* records = [] {
    auto owned = std::make_unique<Records>();
    owned->records.reserve(std::size_t{1} << 20);
    Records* p = owned.get();
    std::lock_guard lock(kept().mutex);
    kept().threads.push_back(std::move(owned));
    return p;
  }();
  return *records;
}
}  // namespace detail

// The answer is written: the request's record is kept (only requests whose handler ran).
inline void keep(const Record& r) {
  if (r.at[Handler] == 0) return;
  detail::Records& mine = detail::mine();
  std::lock_guard lock(mine.mutex);
  mine.records.push_back(r);
}

// Writes what was kept; once the threads that stamp have stopped.
inline void write_all() {
  const char* name = std::getenv("DR_PHASES_FILE");
  const std::string path = name != nullptr ? name : "phases." + std::to_string(::getpid());
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  std::lock_guard lock(detail::kept().mutex);
  for (const auto& thread : detail::kept().threads) {
    std::lock_guard records(thread->mutex);
    for (const Record& r : thread->records) {
      for (std::size_t i = 0; i < kSteps; ++i) {
        std::fprintf(f, i == 0 ? "%lld" : " %lld", static_cast<long long>(r.at[i]));
      }
      std::fputc('\n', f);
    }
  }
  std::fclose(f);
}

#else

inline int64_t now() {
  return 0;
}
inline void stamp(Record* /*unused*/, Step /*unused*/) {}
inline void stamp_at(Record* /*unused*/, Step /*unused*/, int64_t /*unused*/) {}
inline void keep(const Record& /*unused*/) {}
inline void write_all() {}

#endif

}  // namespace framework::phases
