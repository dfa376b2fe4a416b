#include "framework/orm/fiber.hpp"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <sys/epoll.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "framework/orm/offload.hpp"

namespace framework::orm {
namespace {

namespace ctx = boost::context;

// A job's own code is shallow (statement binding, rows into records, a console line); the
// database client switches to stacks of its own for its network waits. The last page guards.
constexpr std::size_t kStackSize = 256 * 1024;
// Fibers kept per thread for the next jobs; more in flight at once are made and freed.
constexpr std::size_t kKeptFibers = 128;

struct Fiber {
  // What the fiber asked for when it last stepped aside.
  enum class Step { Run, Socket, Blocking, Finished };

  ctx::fiber self;  // the suspended fiber, held by whoever resumes it
  ctx::fiber back;  // the thread's own context, held by the fiber while it runs
  Step step = Step::Run;
  bool quit = false;

  void (*body)(void*) = nullptr;
  void (*done)(void*) = nullptr;
  void* arg = nullptr;

  // Step::Socket: the descriptor and what to wait for; `ready` goes back to the client.
  int fd = -1;
  int status = 0;
  int ready = 0;

  // Step::Blocking
  void (*fn)(void*) = nullptr;
  void* fn_arg = nullptr;

  std::shared_ptr<void> slot;
};

struct Host {
  asio::io_context* io = nullptr;
  std::vector<Fiber*> kept;
  // The database sockets fibers of this thread wait on, in an epoll set of their own that the
  // io_context watches as one descriptor: a wait re-arms its socket's entry (one-shot) and
  // needs no registration with the io_context, and one look at the set serves every socket
  // ready at once. A socket stays in the set until it is closed, which removes it.
  int waitset = -1;
  std::optional<asio::posix::stream_descriptor> watch;
  bool watching = false;
  std::size_t waiting = 0;  // fibers with an armed entry
};

thread_local Host* host = nullptr;
thread_local Fiber* current = nullptr;

// In the fiber: back to the thread until resumed.
void step_aside(Fiber* f) {
  f->back = std::move(f->back).resume();
}

void make_context(Fiber* f) {
  f->self = ctx::fiber(std::allocator_arg, ctx::protected_fixedsize_stack(kStackSize),
                       [f](ctx::fiber&& thread) {
                         f->back = std::move(thread);
                         while (!f->quit) {
                           f->body(f->arg);
                           f->step = Fiber::Step::Finished;
                           step_aside(f);
                         }
                         return std::move(f->back);
                       });
}

void resume(Fiber* f) {
  Fiber* outer = current;
  current = f;
  f->self = std::move(f->self).resume();
  current = outer;
}

// Lets a kept fiber's loop end, which frees its stack.
void destroy(Fiber* f) {
  f->quit = true;
  resume(f);
  delete f;
}

void drive(Fiber* f);

void watch_waitset();

// Resumes the fibers whose sockets are ready.
void serve_waitset() {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  for (;;) {
    const int n = ::epoll_wait(host->waitset, events, kBatch, 0);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      auto* f = static_cast<Fiber*>(events[i].data.ptr);
      const uint32_t e = events[i].events;
      int ready = 0;
      if (e & EPOLLIN) ready |= MYSQL_WAIT_READ;
      if (e & EPOLLOUT) ready |= MYSQL_WAIT_WRITE;
      if (e & EPOLLPRI) ready |= MYSQL_WAIT_EXCEPT;
      // An error or hang-up: the client finds out by trying what it waited for.
      if (ready == 0) ready = f->status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
      f->ready = ready;
      --host->waiting;
      drive(f);
    }
    if (n < kBatch) break;
  }
  if (host->waiting > 0) watch_waitset();
}

void watch_waitset() {
  if (host->watching) return;
  host->watching = true;
  host->watch->async_wait(asio::posix::descriptor_base::wait_read,
                          [](const boost::system::error_code& ec) {
                            host->watching = false;
                            if (ec) return;
                            serve_waitset();
                          });
}

void wait_for_socket(Fiber* f) {
  const int wanted = f->status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  if (wanted & MYSQL_WAIT_READ) ev.events |= EPOLLIN;
  if (wanted & MYSQL_WAIT_WRITE) ev.events |= EPOLLOUT;
  if (wanted & MYSQL_WAIT_EXCEPT) ev.events |= EPOLLPRI;
  ev.data.ptr = f;
  bool armed = false;
  if (wanted != 0 && f->fd >= 0) {
    armed = ::epoll_ctl(host->waitset, EPOLL_CTL_MOD, f->fd, &ev) == 0 ||
            (errno == ENOENT && ::epoll_ctl(host->waitset, EPOLL_CTL_ADD, f->fd, &ev) == 0);
  }
  if (!armed) {
    // Nothing to wait for here: the client finds out for itself what the socket has.
    f->ready = wanted;
    asio::post(*host->io, [f] { drive(f); });
    return;
  }
  ++host->waiting;
  watch_waitset();
}

void drive(Fiber* f) {
  resume(f);
  switch (f->step) {
    case Fiber::Step::Finished: {
      void (*done)(void*) = f->done;
      void* arg = f->arg;
      if (host != nullptr && host->kept.size() < kKeptFibers) {
        host->kept.push_back(f);
      } else {
        destroy(f);
      }
      done(arg);
      return;
    }
    case Fiber::Step::Socket:
      wait_for_socket(f);
      return;
    case Fiber::Step::Blocking: {
      asio::io_context* io = host->io;
      asio::post(storage_threads(), [f, io] {
        f->fn(f->fn_arg);
        asio::post(*io, [f] { drive(f); });
      });
      return;
    }
    case Fiber::Step::Run:
      std::abort();  // a fiber never steps aside without saying why
  }
}

}  // namespace

FiberHost::FiberHost(asio::io_context& ctx) {
  host = new Host;
  host->io = &ctx;
  host->waitset = ::epoll_create1(EPOLL_CLOEXEC);
  if (host->waitset < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  host->watch.emplace(ctx, host->waitset);
}

FiberHost::~FiberHost() {
  for (Fiber* f : host->kept) destroy(f);
  delete host;
  host = nullptr;
}

bool hosts_fibers() {
  return host != nullptr;
}

bool in_fiber() {
  return current != nullptr;
}

void start_fiber(void (*body)(void*), void (*done)(void*), void* arg) {
  Fiber* f = nullptr;
  if (!host->kept.empty()) {
    f = host->kept.back();
    host->kept.pop_back();
  } else {
    f = new Fiber;
    make_context(f);
  }
  f->body = body;
  f->done = done;
  f->arg = arg;
  f->step = Fiber::Step::Run;
  drive(f);
}

int wait_socket(MYSQL* conn, int status) {
  Fiber* f = current;
  f->fd = mysql_get_socket(conn);
  f->status = status;
  f->step = Fiber::Step::Socket;
  step_aside(f);
  return f->ready;
}

void run_on_storage_thread(void (*fn)(void*), void* arg) {
  Fiber* f = current;
  f->fn = fn;
  f->fn_arg = arg;
  f->step = Fiber::Step::Blocking;
  step_aside(f);
}

std::shared_ptr<void>* fiber_slot() {
  return current == nullptr ? nullptr : &current->slot;
}

}  // namespace framework::orm
