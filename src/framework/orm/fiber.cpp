#include "framework/orm/fiber.hpp"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <cstdlib>
#include <optional>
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
  std::optional<asio::posix::stream_descriptor> socket;

  // Step::Blocking
  void (*fn)(void*) = nullptr;
  void* fn_arg = nullptr;

  std::shared_ptr<void> slot;
};

struct Host {
  asio::io_context* io = nullptr;
  std::vector<Fiber*> kept;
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

void wait_for_socket(Fiber* f) {
  const int wanted = f->status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
  boost::system::error_code ec;
  if (wanted != 0) {
    f->socket.emplace(*host->io);
    f->socket->assign(f->fd, ec);
  }
  if (wanted == 0 || ec) {
    // Nothing to wait for here: the client finds out for itself what the socket has.
    f->socket.reset();
    f->ready = wanted;
    asio::post(*host->io, [f] { drive(f); });
    return;
  }
  // One wait at a time; a client asking for both gets the write first and asks again.
  using Wait = asio::posix::descriptor_base::wait_type;
  Wait what = asio::posix::descriptor_base::wait_error;
  int bit = MYSQL_WAIT_EXCEPT;
  if (wanted & MYSQL_WAIT_WRITE) {
    what = asio::posix::descriptor_base::wait_write;
    bit = MYSQL_WAIT_WRITE;
  } else if (wanted & MYSQL_WAIT_READ) {
    what = asio::posix::descriptor_base::wait_read;
    bit = MYSQL_WAIT_READ;
  }
  f->socket->async_wait(what, [f, bit, wanted](const boost::system::error_code& e) {
    // Unregistered before the client goes on: it may close the descriptor.
    f->socket->release();
    f->socket.reset();
    f->ready = e ? wanted : bit;
    drive(f);
  });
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
