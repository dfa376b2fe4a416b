// Storage work on the I/O thread itself. A job runs on a small stack of its own (a fiber) on
// the thread of the request that asked for it; where the database client would block on its
// socket, the fiber steps aside and the thread's io_context waits for the socket instead, then
// goes on with the fiber. A request's statement thus costs no hand-off to another thread. Work
// that may block for long (opening a connection, waiting for a free one) still goes to the
// storage threads, with the fiber parked meanwhile.
#pragma once

#include <memory>

#include "framework/asio.hpp"
#include "framework/orm/storage_threads.hpp"
#include "framework/orm/waiter.hpp"

namespace framework::orm {

// While it lives, jobs started on it run in fibers on ctx, which must be run by the thread that
// made the host alone; that thread also ends it. It owns its fibers; it must outlive the jobs
// started on it (running ctx until it runs out of work does: a parked fiber keeps ctx busy).
// The fibers' blocking steps run on storage, which must outlive the host.
class FiberHost {
 public:
  FiberHost(asio::io_context& ctx, StorageThreads& storage);
  ~FiberHost();
  FiberHost(const FiberHost&) = delete;
  FiberHost& operator=(const FiberHost&) = delete;

  // The host whose context is ex's, when the calling thread runs it; else null.
  static FiberHost* serving(const asio::any_io_executor& ex);

  // Runs job->run in a fiber, its waiter the fiber; job->finish follows on this thread once the
  // fiber has ended. Without memory for a fiber, the job fails with std::bad_alloc (given to
  // job->fail) and finishes at once. Every hand-over between the fiber and its thread allocates
  // nothing: a statement's waits, wakeups and end never fail for want of memory.
  void start(std::unique_ptr<Job> job) noexcept;

  struct State;  // the fibers, their epoll set and the thread's stack; fiber.cpp's own

 private:
  std::unique_ptr<State> state_;
};

}  // namespace framework::orm
