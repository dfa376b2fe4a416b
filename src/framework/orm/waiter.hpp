// Who waits while a statement talks to the server. A statement is handed its waiter: a fiber
// (see fiber.hpp), which uses the client's non-blocking calls and steps aside at each socket
// wait, or a thread that may block (a storage thread, start-up, tests), which uses the plain
// calls. The waiter also keeps the binding buffers a statement needs across its waits.
#pragma once

#include <mysql.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/phases.hpp"

namespace framework::orm {

struct Column {
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  long long integer = 0;
  MYSQL_TIME time{};
  std::string text;
};

// Reused from statement to statement, so that one allocates nothing of its own once a few have
// run.
struct Scratch {
  std::vector<MYSQL_BIND> params;
  std::vector<MYSQL_TIME> param_times;
  std::vector<unsigned long> param_lengths;
  std::vector<MYSQL_BIND> results;
  std::vector<Column> columns;
};

// What wakes a parked waiter (see Waiter::park): call it once, from any thread.
class Wakeup {
 public:
  Wakeup(void (*fn)(void*), void* arg) : fn_(fn), arg_(arg) {}
  void operator()() const { fn_(arg_); }

 private:
  void (*fn_)(void*);
  void* arg_;
};

class Waiter {
 public:
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Whether statements use the non-blocking calls and give their socket waits to wait().
  bool nonblocking() const { return nonblocking_; }

  // Non-blocking waiters: waits until conn's socket is ready for what `status` asks (MYSQL_WAIT_*
  // bits, as the client's non-blocking calls give them) and gives the bits to continue with.
  virtual int wait(MYSQL* conn, int status) = 0;

  // Runs fn(arg), which may block for long (opening a connection, waiting for a free one), and
  // comes back when it has returned: a fiber is parked meanwhile and a storage thread runs it.
  virtual void block(void (*fn)(void*), void* arg) = 0;

  template <class F>
  void block(F& f) {
    block([](void* p) { (*static_cast<F*>(p))(); }, &f);
  }

  // Between rows of a long read: a fiber lets its thread serve the rest of its work for a turn
  // and then goes on; a thread that may block goes on at once.
  virtual void pause() {}

  // Waiting for another thread's word: wakeup() gives what wakes the next park(), which comes
  // back once that has been called (at once if it was called already). A fiber steps aside
  // meanwhile; a thread blocks.
  virtual Wakeup wakeup();
  virtual void park();
  // The same, giving up at deadline: false when it came back without the wakeup, which may
  // then still be called (and then wakes the next park or park_until).
  virtual bool park_until(std::chrono::steady_clock::time_point deadline);

  Scratch& scratch() { return scratch_; }

  // The steps of the request whose job this waiter runs, in builds that time them; else null.
  phases::Record* phases = nullptr;
  // Whose work the job is, for the fair shares of the running limit (see gate.hpp): 0 for work
  // of nobody in particular (start-up, the schema).
  int64_t party = 0;

 protected:
  explicit Waiter(bool nonblocking) : nonblocking_(nonblocking) {}
  ~Waiter() = default;

 private:
  const bool nonblocking_;
  Scratch scratch_;
  // The blocking park: the word, and who waits for it.
  std::mutex park_mutex_;
  std::condition_variable park_cv_;
  bool woken_ = false;
};

// Blocks the thread until conn's socket is ready for `status`; gives the bits to continue with.
int wait_blocking(MYSQL* conn, int status);

// A thread that may block: plain calls, and blocking work done on the spot.
// Final, and never deleted through a Waiter.
class BlockingWaiter final : public Waiter {  // NOLINT(cppcoreguidelines-virtual-class-destructor)
 public:
  BlockingWaiter() : Waiter(false) {}
  int wait(MYSQL* conn, int status) override { return wait_blocking(conn, status); }
  void block(void (*fn)(void*), void* arg) override { fn(arg); }
  using Waiter::block;
};

// The calling thread's blocking waiter (its buffers are kept for the thread's next statements).
// Only for threads that may block: never in a fiber's job, which is given its own waiter.
Waiter& blocking_waiter();

// Storage work as the storage threads and fibers run it. run may throw; whatever it throws is
// given to fail instead; finish follows on the thread that ran it, once, in either case, and is
// handed the job itself (self is this), so that what it posts may keep the job alive. finish
// must not throw: it runs where nothing could take the exception.
class Job {
 public:
  virtual ~Job() = default;
  virtual void run(Waiter& w) = 0;
  virtual void fail(std::exception_ptr error) noexcept = 0;
  virtual void finish(std::unique_ptr<Job> self) noexcept = 0;
};

}  // namespace framework::orm
