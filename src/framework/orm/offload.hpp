// Storage work handed from a coroutine to a fiber of its own I/O thread (see fiber.hpp), or,
// when its thread hosts none, to a storage thread, and back.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "framework/asio.hpp"
#include "framework/orm/fiber.hpp"
#include "framework/orm/storage_threads.hpp"
#include "framework/orm/waiter.hpp"
#include "framework/post_room.hpp"

namespace framework::orm {

namespace detail {

template <class F>
class OffloadJob final : public Job {
 public:
  using R = std::invoke_result_t<F&, Waiter&>;
  // What a coroutine awaiting the job gives to resume it, named so that the job can be made
  // before it is started.
  using Handler = typename asio::async_result<std::decay_t<decltype(asio::use_awaitable)>,
                                              void(std::exception_ptr, R)>::handler_type;

  explicit OffloadJob(F&& f) : f_(std::move(f)) {}

  // Takes the handler and runs the job in a fiber of host, or on one of storage's threads
  // without one. It throws nothing: what fails (no fiber, no storage thread) fails the job,
  // which resumes the coroutine with that.
  static void start(std::unique_ptr<OffloadJob> job, Handler handler, FiberHost* host,
                    StorageThreads& storage) noexcept {
    job->handler_.emplace(std::move(handler));
    if (host != nullptr) {
      host->start(std::move(job));
      return;
    }
    // Away from its thread, the job keeps the coroutine's context from running out of work.
    job->busy_ = asio::prefer(job->executor(), asio::execution::outstanding_work.tracked);
    std::unique_ptr<Job> queued = std::move(job);
    try {
      storage.post(std::move(queued));
    } catch (...) {
      queued->fail(std::current_exception());
      Job& failed = *queued;
      failed.finish(std::move(queued));
    }
  }

  void run(Waiter& w) override { result_.emplace(f_(w)); }
  void fail(std::exception_ptr error) noexcept override { error_ = std::move(error); }

  // The coroutine goes on on its own executor; what the job threw is thrown there. The post is
  // made in the job's room and owns the job, so handing the outcome back allocates nothing.
  void finish(std::unique_ptr<Job> self) noexcept override {
    std::unique_ptr<OffloadJob> job(static_cast<OffloadJob*>(self.release()));
    const asio::any_io_executor busy = std::move(job->busy_);
    const asio::any_io_executor ex = job->executor();
    PostRoom& room = job->room_;
    post_in(room, ex, [job = std::move(job)]() mutable { job->complete(); });
  }

 private:
  asio::any_io_executor executor() const { return asio::get_associated_executor(*handler_); }

  void complete() {
    Handler resume = std::move(*handler_);
    std::move(resume)(std::move(error_), result_ ? std::move(*result_) : R{});
  }

  F f_;
  std::optional<Handler> handler_;
  std::optional<R> result_;
  std::exception_ptr error_;
  asio::any_io_executor busy_;
  PostRoom room_;
};

}  // namespace detail

// Runs f(waiter) in a fiber of this I/O thread, or, when the thread hosts none, on one of
// storage's threads, and resumes the awaiting coroutine on its own executor with the result, or
// with what f threw. f must pass the waiter
// to every statement it runs. Awaited at once, as every offload is. A failure to allocate what
// the job needs (the job itself, a fiber, a storage thread) is thrown to the coroutine as well.
template <class F>
asio::awaitable<std::invoke_result_t<F&, Waiter&>> offload(StorageThreads& storage, F f) {
  using R = std::invoke_result_t<F&, Waiter&>;
  using Job = detail::OffloadJob<F>;
  static_assert(std::is_default_constructible_v<R>, "stands in for the result of a failed job");
  // Made here, where failing to make it is this coroutine's exception: the initiation below
  // runs where an exception would end the process, so it only hands the job over.
  auto job = std::make_unique<Job>(std::move(f));
  // Named first: GCC 12 mishandles temporaries with destructors inside a co_await operand.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  FiberHost* host = FiberHost::serving(ex);
  // GCC 12 destroys a temporary with a destructor inside a co_await operand twice: the
  // initiation is named, and holds only trivially copyable pointers; the job stays this
  // coroutine's until the initiation takes it.
  std::unique_ptr<Job>* owner = &job;
  StorageThreads* threads = &storage;
  auto initiation = [owner, host, threads](auto handler) {
    static_assert(std::is_same_v<decltype(handler), typename Job::Handler>);
    Job::start(std::move(*owner), std::move(handler), host, *threads);
  };
  static_assert(std::is_trivially_copyable_v<decltype(initiation)>);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, R)>(initiation,
                                                                       asio::use_awaitable);
}

}  // namespace framework::orm
