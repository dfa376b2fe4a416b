// Storage work handed from a coroutine to a fiber of its own I/O thread (see fiber.hpp), or,
// on threads that host none, to the storage thread pool, and back.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "framework/asio.hpp"
#include "framework/orm/fiber.hpp"

namespace framework::orm {

// Starts the storage threads (once, at start-up, before serving). They only execute statements;
// the connection pool enforces the limits.
void start_storage_threads(std::size_t count);
asio::thread_pool& storage_threads();

namespace detail {

template <class F, class Handler>
struct FiberJob {
  using R = std::invoke_result_t<F>;

  static void body(void* p) {
    auto* job = static_cast<FiberJob*>(p);
    job->result.emplace(job->f());
  }
  static void done(void* p) {
    auto* job = static_cast<FiberJob*>(p);
    auto ex = asio::get_associated_executor(job->handler);
    asio::post(ex, [handler = std::move(job->handler), result = std::move(*job->result)]() mutable {
      std::move(handler)(std::exception_ptr{}, std::move(result));
    });
    delete job;
  }

  F f;
  Handler handler;
  std::optional<R> result;
};

}  // namespace detail

// Runs f() in a fiber of this I/O thread, or on a storage thread, and resumes the awaiting
// coroutine on its own executor with the result. f must not throw.
template <class F>
asio::awaitable<std::invoke_result_t<F>> offload(F f) {
  using R = std::invoke_result_t<F>;
  // Asio 1.18 keeps initiation arguments as by-value parameters of a coroutine, which GCC 12
  // copies bytewise; so only a trivially copyable pointer crosses async_initiate.
  auto* task = new F(std::move(f));
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
      [task](auto handler) {
        if (hosts_fibers()) {
          using Job = detail::FiberJob<F, decltype(handler)>;
          auto* job = new Job{std::move(*task), std::move(handler), std::nullopt};
          delete task;
          start_fiber(&Job::body, &Job::done, job);
          return;
        }
        asio::post(storage_threads(), [task, handler = std::move(handler)]() mutable {
          R result = (*task)();
          delete task;
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::exception_ptr{}, std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace framework::orm
