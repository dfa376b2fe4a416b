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

namespace framework::orm {

namespace detail {

template <class F, class Handler>
class OffloadJob final : public Job {
 public:
  using R = std::invoke_result_t<F&, Waiter&>;

  OffloadJob(F&& f, Handler&& handler) : f_(std::move(f)), handler_(std::move(handler)) {}

  asio::any_io_executor executor() const { return asio::get_associated_executor(handler_); }

  void run(Waiter& w) override { result_.emplace(f_(w)); }
  void fail(std::exception_ptr error) noexcept override { error_ = std::move(error); }
  // The coroutine goes on on its own executor; what the job threw is thrown there.
  // Away from its thread, the job keeps the coroutine's context from running out of work.
  void keep_busy() { busy_ = asio::prefer(executor(), asio::execution::outstanding_work.tracked); }

  void finish() override {
    auto ex = executor();
    asio::post(ex, [handler = std::move(handler_), error = std::move(error_),
                    result = result_ ? std::move(*result_) : R{}]() mutable {
      std::move(handler)(std::move(error), std::move(result));
    });
    busy_ = nullptr;
  }

 private:
  F f_;
  Handler handler_;
  std::optional<R> result_;
  std::exception_ptr error_;
  asio::any_io_executor busy_;
};

}  // namespace detail

// Runs f(waiter) in a fiber of this I/O thread, or on a storage thread, and resumes the awaiting
// coroutine on its own executor with the result, or with what f threw. f must pass the waiter
// to every statement it runs. Awaited at once, as every offload is.
template <class F>
asio::awaitable<std::invoke_result_t<F&, Waiter&>> offload(F f) {
  using R = std::invoke_result_t<F&, Waiter&>;
  static_assert(std::is_default_constructible_v<R>, "stands in for the result of a failed job");
  // Asio 1.18 keeps initiation arguments as by-value parameters of a coroutine, which GCC 12
  // copies bytewise; so only a trivially copyable pointer crosses async_initiate, and the
  // initiation owns the function again at once.
  F* task = std::make_unique<F>(std::move(f)).release();
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
      [task](auto handler) {
        std::unique_ptr<F> owned(task);
        using Job = detail::OffloadJob<F, decltype(handler)>;
        auto job = std::make_unique<Job>(std::move(*owned), std::move(handler));
        owned.reset();
        if (FiberHost* host = FiberHost::serving(job->executor())) {
          host->start(std::move(job));
        } else {
          job->keep_busy();
          run_on_storage_thread(std::move(job));
        }
      },
      asio::use_awaitable);
}

}  // namespace framework::orm
