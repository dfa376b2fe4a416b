// Storage work on the I/O thread itself. A job runs on a small stack of its own (a fiber) on
// the thread of the request that asked for it; where the database client would block on its
// socket, the fiber steps aside and the thread's io_context waits for the socket instead, then
// goes on with the fiber. A request's statement thus costs no hand-off to another thread. Work
// that may block for long (opening a connection, waiting for a free one) still goes to the
// storage threads, with the fiber parked meanwhile.
#pragma once

#include <mysql.h>

#include <memory>

#include "framework/asio.hpp"

namespace framework::orm {

// While it lives, jobs handed over on this thread run in fibers on ctx, which must be run by
// this thread alone. On leaving, the fibers kept for reuse are freed.
class FiberHost {
 public:
  explicit FiberHost(asio::io_context& ctx);
  ~FiberHost();
  FiberHost(const FiberHost&) = delete;
  FiberHost& operator=(const FiberHost&) = delete;
};

// Whether this thread hosts fibers (and offload runs jobs in them).
bool hosts_fibers();
// Whether the calling code runs in a fiber.
bool in_fiber();

// Runs body(arg) in a fiber of this thread; done(arg) follows on this thread once it has ended.
// body must not throw.
void start_fiber(void (*body)(void*), void (*done)(void*), void* arg);

// In a fiber: waits until conn's socket is ready for what `status` asks (MYSQL_WAIT_* bits, as
// the client's non-blocking calls give them) and gives the bits to continue with.
int wait_socket(MYSQL* conn, int status);

// In a fiber: runs fn(arg) on a storage thread and comes back when it has returned.
void run_on_storage_thread(void (*fn)(void*), void* arg);

template <class F>
void run_on_storage_thread(F& f) {
  run_on_storage_thread([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

// Per-fiber room for the statement code's buffers; null outside a fiber.
std::shared_ptr<void>* fiber_slot();

}  // namespace framework::orm
