#include "framework/orm/fiber.hpp"

#include <boost/context/detail/exception.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "framework/orm/storage_threads.hpp"
#include "framework/post_room.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define DR_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DR_ASAN_FIBERS 1
#endif
#endif
#ifdef DR_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif

namespace framework::orm {

class Fiber;  // NOLINT(cppcoreguidelines-virtual-class-destructor): final, see below

struct FiberHost::State {
  State(asio::io_context& ctx, StorageThreads& threads) : io(ctx), storage(threads) {}

  asio::io_context& io;
  StorageThreads& storage;                     // where the fibers' blocking steps run
  std::vector<std::unique_ptr<Fiber>> fibers;  // every fiber of the host, running or kept
  std::vector<Fiber*> kept;                    // ended ones, for the next jobs
  // The database sockets fibers of this thread wait on, in an epoll set of their own that the
  // io_context watches as one descriptor: a wait re-arms its socket's entry (one-shot) and
  // needs no registration with the io_context, and one look at the set serves every socket
  // ready at once. A socket stays in the set until it is closed, which removes it.
  int waitset = -1;
  std::optional<asio::posix::stream_descriptor> watch;
  bool watching = false;
  // The one wait of the set at a time is made in here: arming it allocates nothing.
  std::shared_ptr<PostRoom> watch_room = std::make_shared<PostRoom>();
  std::size_t waiting = 0;  // fibers with an armed entry
  // The host is ending: a fiber resumed now to unwind blocks the thread instead of stepping
  // aside.
  bool closing = false;
#ifdef DR_ASAN_FIBERS
  // The thread's own stack, for the sanitizer's view of each switch back to it.
  const void* thread_stack = nullptr;
  std::size_t thread_stack_size = 0;
#endif
};

namespace {

namespace ctx = boost::context;
using Host = FiberHost::State;

// A job's own code is shallow (statement binding, rows into records, a console line); the
// database client switches to stacks of its own for its network waits. The last page guards.
constexpr std::size_t kStackSize = std::size_t{256} * 1024;
// Fibers kept per thread for the next jobs; more in flight at once are made and freed.
constexpr std::size_t kKeptFibers = 128;

}  // namespace

// What a fiber's deadline wakes, shared with its timer's wait, which may end after the fiber.
struct Alarm {
  Fiber* fiber = nullptr;  // null once the fiber has ended
  PostRoom room;           // the timer's one wait at a time is made in here
};

// Final, and never deleted through a Waiter: a public destructor that is not virtual is enough.
class Fiber final : public Waiter {  // NOLINT(cppcoreguidelines-virtual-class-destructor)
 public:
  // What the fiber asked for when it last stepped aside.
  enum class Step { Run, Socket, Blocking, Pause, Park, Finished };

  explicit Fiber(Host& h) : Waiter(true), host(h), room(std::make_shared<PostRoom>()) {}
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;
  ~Fiber() {
    // A fiber still running (its host ends early) is unwound here, before its job goes.
    self = ctx::fiber();
    if (alarm) alarm->fiber = nullptr;
  }

  int wait(MYSQL* conn, int wanted) override;
  void block(void (*f)(void*), void* arg) override;
  using Waiter::block;
  void pause() override;
  Wakeup wakeup() override;
  void park() override;
  bool park_until(std::chrono::steady_clock::time_point deadline) override;

  Host& host;
  // Every post that drives the fiber on (a wakeup from any thread, a blocking step's end, a
  // pause) is made in here, one at a time, allocating nothing: a fiber's wakeup cannot fail.
  // Shared with the post, which may outlive the fiber when its thread ends.
  std::shared_ptr<PostRoom> room;
  std::unique_ptr<Job> job;
  ctx::fiber self;  // the suspended fiber, held by whoever resumes it
  ctx::fiber back;  // the thread's own context, held by the fiber while it runs
  Step step = Step::Run;
  bool quit = false;
  std::size_t index = 0;  // in host.fibers

  // Step::Socket: the descriptor and what to wait for; `ready` goes back to the client.
  int fd = -1;
  int status = 0;
  int ready = 0;

  // Step::Blocking, and what it threw
  void (*fn)(void*) = nullptr;
  void* fn_arg = nullptr;
  std::exception_ptr blocked_error;

  // Step::Park: the thread's context is kept from running out of work until the wakeup.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> parked;
  // Each park's number: the timer of an earlier one, ended late, leaves a later one alone.
  uint64_t parks = 0;
  // A park with a deadline: its timer (made at the first), and whether it ended the park.
  std::optional<asio::steady_timer> timer;
  std::shared_ptr<Alarm> alarm;
  bool timed_out = false;

#ifdef DR_ASAN_FIBERS
  const void* stack = nullptr;
  std::size_t stack_size = 0;
  void* fake_stack = nullptr;
#endif
};

namespace {

// The fiber's stack as the sanitizer must know it.
class RecordedStack {
 public:
  explicit RecordedStack([[maybe_unused]] Fiber* f) : inner_(kStackSize) {
#ifdef DR_ASAN_FIBERS
    fiber_ = f;
#endif
  }
  ctx::stack_context allocate() {
    ctx::stack_context s = inner_.allocate();
#ifdef DR_ASAN_FIBERS
    fiber_->stack = static_cast<char*>(s.sp) - s.size;
    fiber_->stack_size = s.size;
#endif
    return s;
  }
  void deallocate(ctx::stack_context& s) noexcept {
    inner_.deallocate(s);
  }

 private:
  ctx::protected_fixedsize_stack inner_;
#ifdef DR_ASAN_FIBERS
  Fiber* fiber_ = nullptr;
#endif
};

// The sanitizer keeps its own view of the stack in use: each switch is announced before and
// confirmed after, from both sides.
void entered_fiber([[maybe_unused]] Fiber* f) {
#ifdef DR_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, &f->host.thread_stack, &f->host.thread_stack_size);
#endif
}

void leaving_fiber_for_good([[maybe_unused]] Fiber* f) {
#ifdef DR_ASAN_FIBERS
  __sanitizer_start_switch_fiber(nullptr, f->host.thread_stack, f->host.thread_stack_size);
#endif
}

// In the fiber: back to the thread until resumed.
void step_aside(Fiber* f) {
#ifdef DR_ASAN_FIBERS
  __sanitizer_start_switch_fiber(&f->fake_stack, f->host.thread_stack, f->host.thread_stack_size);
#endif
  f->back = std::move(f->back).resume();
#ifdef DR_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(f->fake_stack, &f->host.thread_stack, &f->host.thread_stack_size);
#endif
}

// On the thread: into the fiber until it steps aside or ends.
void resume(Fiber* f) {
#ifdef DR_ASAN_FIBERS
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, f->stack, f->stack_size);
#endif
  f->self = std::move(f->self).resume();
#ifdef DR_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}

void run_jobs(Fiber* f) {
  entered_fiber(f);
  while (!f->quit) {
    try {
      f->job->run(*f);
    } catch (const ctx::detail::forced_unwind&) {
      throw;  // the fiber is being freed while it runs: its stack unwinds
    } catch (...) {
      f->job->fail(std::current_exception());
    }
    f->step = Fiber::Step::Finished;
    step_aside(f);
  }
  leaving_fiber_for_good(f);
}

// Makes a fiber and its stack; throws when there is no memory for them.
Fiber* make_fiber(Host& h) {
  h.fibers.reserve(h.fibers.size() + 1);
  auto owned = std::make_unique<Fiber>(h);
  Fiber* f = owned.get();
  f->self = ctx::fiber(std::allocator_arg, RecordedStack(f), [f](ctx::fiber&& thread) {
    f->back = std::move(thread);
    run_jobs(f);
    return std::move(f->back);
  });
  f->index = h.fibers.size();
  h.fibers.push_back(std::move(owned));
  return f;
}

// Lets an ended fiber's loop finish, which frees its stack, then the fiber itself.
void end(Fiber* f) {
  Host& h = f->host;
  f->quit = true;
  resume(f);
  const std::size_t i = f->index;
  std::swap(h.fibers[i], h.fibers.back());
  h.fibers[i]->index = i;
  h.fibers.pop_back();  // frees f
}

void drive(Fiber* f);

// Drives f on from its thread's queue, allocating nothing.
void post_drive(Fiber* f) {
  post_in(*f->room, f->host.io, [f, room = f->room] { drive(f); });
}

void watch_waitset(Host& h);

// Resumes the fibers whose sockets are ready.
void serve_waitset(Host& h) {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  for (;;) {
    const int n = ::epoll_wait(h.waitset, events, kBatch, 0);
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
      --h.waiting;
      drive(f);
    }
    if (n < kBatch) break;
  }
  if (h.waiting > 0) watch_waitset(h);
}

void watch_waitset(Host& h) {
  if (h.watching) return;
  h.watching = true;
  h.watch->async_wait(
      asio::posix::descriptor_base::wait_read,
      in_room(*h.watch_room, [&h, room = h.watch_room](const boost::system::error_code& ec) {
        // Aborted: the host is gone with its descriptor.
        if (ec == asio::error::operation_aborted) return;
        h.watching = false;
        if (ec) return;
        serve_waitset(h);
      }));
}

void wait_for_socket(Fiber* f) {
  Host& h = f->host;
  const int wanted = f->status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  if (wanted & MYSQL_WAIT_READ) ev.events |= EPOLLIN;
  if (wanted & MYSQL_WAIT_WRITE) ev.events |= EPOLLOUT;
  if (wanted & MYSQL_WAIT_EXCEPT) ev.events |= EPOLLPRI;
  ev.data.ptr = f;
  bool armed = false;
  if (wanted != 0 && f->fd >= 0) {
    armed = ::epoll_ctl(h.waitset, EPOLL_CTL_MOD, f->fd, &ev) == 0 ||
            (errno == ENOENT && ::epoll_ctl(h.waitset, EPOLL_CTL_ADD, f->fd, &ev) == 0);
  }
  if (!armed) {
    // Nothing to wait for here: the client finds out for itself what the socket has.
    f->ready = wanted;
    post_drive(f);
    return;
  }
  ++h.waiting;
  watch_waitset(h);
}

// A fiber's blocking work on a storage thread; the fiber's thread is kept from running out of
// work meanwhile.
class BlockingStep final : public Job {
 public:
  explicit BlockingStep(Fiber* f) : fiber_(f), busy_(asio::make_work_guard(f->host.io)) {}
  void run(Waiter& /*w*/) override { fiber_->fn(fiber_->fn_arg); }
  void fail(std::exception_ptr error) noexcept override { fiber_->blocked_error = error; }
  void finish(std::unique_ptr<Job> /*self*/) noexcept override { post_drive(fiber_); }

 private:
  Fiber* fiber_;
  asio::executor_work_guard<asio::io_context::executor_type> busy_;
};

void drive(Fiber* f) {
  resume(f);
  switch (f->step) {
    case Fiber::Step::Finished: {
      std::unique_ptr<Job> job = std::move(f->job);
      Host& h = f->host;
      if (h.kept.size() < kKeptFibers) {
        h.kept.push_back(f);  // within the room reserved for them
      } else {
        end(f);
      }
      Job& done = *job;
      done.finish(std::move(job));
      return;
    }
    case Fiber::Step::Socket:
      wait_for_socket(f);
      return;
    case Fiber::Step::Blocking:
      try {
        f->host.storage.post(std::make_unique<BlockingStep>(f));
      } catch (...) {
        // No memory for the step, or no storage thread: the blocking call throws that instead.
        f->blocked_error = std::current_exception();
        drive(f);
      }
      return;
    case Fiber::Step::Pause:
      // Behind whatever the thread has ready now.
      post_drive(f);
      return;
    case Fiber::Step::Park:
      return;  // its wakeup drives it on
    case Fiber::Step::Run:
      std::abort();  // a fiber never steps aside without saying why
  }
}

// Finds a context's host. A context says nothing of hosts, so each host is recorded as a
// service of its context; each thread remembers the last answer it found. Only the thread that
// made a host, and runs its context, is ever given it, and a host starts and ends on that
// thread: so the host forgets that thread's answer when it starts and when it ends, and no
// other thread's answer can name it.
struct HostRecord : asio::execution_context::service {
  // Asio tells services apart by the address of such a member.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
  static inline asio::execution_context::id id;
  explicit HostRecord(asio::execution_context& c) : service(c) {}
  void shutdown() override {}
  FiberHost* host = nullptr;
};

struct LastAnswer {
  const asio::execution_context* context = nullptr;
  FiberHost* host = nullptr;
};
// A cache for speed, one per thread (see the README's list of them).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local LastAnswer last_answer;

}  // namespace

int Fiber::wait(MYSQL* conn, int wanted) {
  if (host.closing) return wait_blocking(conn, wanted);
  fd = mysql_get_socket(conn);
  status = wanted;
  step = Step::Socket;
  step_aside(this);
  return ready;
}

void Fiber::block(void (*f)(void*), void* arg) {
  if (host.closing) {
    f(arg);
    return;
  }
  fn = f;
  fn_arg = arg;
  step = Step::Blocking;
  step_aside(this);
  if (blocked_error) std::rethrow_exception(std::exchange(blocked_error, nullptr));
}

void Fiber::pause() {
  if (host.closing) return;
  step = Step::Pause;
  step_aside(this);
}

Wakeup Fiber::wakeup() {
  if (host.closing) return Waiter::wakeup();
  return Wakeup(
      [](void* arg) {
        auto* f = static_cast<Fiber*>(arg);
        // From any thread, under a lock, in a destructor: it allocates nothing.
        post_in(*f->room, f->host.io, [f, room = f->room] {
          f->parked.reset();
          drive(f);
        });
      },
      this);
}

void Fiber::park() {
  if (host.closing) {
    Waiter::park();
    return;
  }
  ++parks;
  parked.emplace(host.io.get_executor());
  step = Step::Park;
  step_aside(this);
}

bool Fiber::park_until(std::chrono::steady_clock::time_point deadline) {
  if (host.closing) return Waiter::park_until(deadline);
  if (!timer) {
    alarm = std::make_shared<Alarm>();
    alarm->fiber = this;
    timer.emplace(host.io);
  }
  const uint64_t turn = ++parks;
  timed_out = false;
  timer->expires_at(deadline);
  timer->async_wait(
      in_room(alarm->room, [alarm = alarm, turn](const boost::system::error_code& ec) {
        Fiber* f = alarm->fiber;
        if (ec == asio::error::operation_aborted || f == nullptr) return;
        // The wakeup came first, and the fiber has gone on (perhaps to park again).
        if (f->step != Step::Park || f->parks != turn) return;
        f->timed_out = true;
        f->parked.reset();
        drive(f);
      }));
  parked.emplace(host.io.get_executor());
  step = Step::Park;
  step_aside(this);
  if (!timed_out) timer->cancel();
  return !timed_out;
}

FiberHost::FiberHost(asio::io_context& ctx, StorageThreads& storage)
    : state_(std::make_unique<State>(ctx, storage)) {
  state_->waitset = ::epoll_create1(EPOLL_CLOEXEC);
  if (state_->waitset < 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_create1");
  }
  state_->watch.emplace(ctx, state_->waitset);  // owns the set's descriptor from here
  // Ended fibers go back to the kept ones without allocating.
  state_->kept.reserve(kKeptFibers);
  asio::use_service<HostRecord>(ctx).host = this;
  last_answer = {};
}

FiberHost::~FiberHost() {
  asio::use_service<HostRecord>(state_->io).host = nullptr;
  last_answer = {};
  State& h = *state_;
  for (Fiber* f : h.kept) f->quit = true;
  h.closing = true;
  // Kept fibers end their loops; any still running unwind.
  while (!h.fibers.empty()) {
    Fiber* f = h.fibers.back().get();
    if (f->quit) {
      end(f);
    } else {
      h.fibers.pop_back();
    }
  }
}

FiberHost* FiberHost::serving(const asio::any_io_executor& ex) {
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  LastAnswer& last = last_answer;
  if (last.context == &context) return last.host;
  FiberHost* host = asio::has_service<HostRecord>(context)
                        ? asio::use_service<HostRecord>(context).host
                        : nullptr;
  // Only the thread that runs the host's context may start its fibers.
  if (host != nullptr && !host->state_->io.get_executor().running_in_this_thread()) host = nullptr;
  last = {&context, host};
  return host;
}

void FiberHost::start(std::unique_ptr<Job> job) noexcept {
  State& h = *state_;
  Fiber* f = nullptr;
  if (!h.kept.empty()) {
    f = h.kept.back();
    h.kept.pop_back();
  } else {
    try {
      f = make_fiber(h);
    } catch (...) {
      // No memory for a fiber (its stack is a mapping of its own): the job fails with that.
      job->fail(std::current_exception());
      Job& failed = *job;
      failed.finish(std::move(job));
      return;
    }
  }
  f->job = std::move(job);
  f->step = Fiber::Step::Run;
  drive(f);
}

}  // namespace framework::orm
