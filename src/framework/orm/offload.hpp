// Blocking storage work handed from a coroutine to the storage thread pool and back.
#pragma once

#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

#include "framework/asio.hpp"

namespace framework::orm {

// Starts the storage threads (once, at start-up, before serving). They only execute statements;
// the connection pool enforces the limits.
void start_storage_threads(std::size_t count);
asio::thread_pool& storage_threads();

// Runs f() on a storage thread and resumes the awaiting coroutine on its own executor with the
// result. f must not throw.
template <class F>
asio::awaitable<std::invoke_result_t<F>> offload(F f) {
  using R = std::invoke_result_t<F>;
  // Asio 1.18 keeps initiation arguments as by-value parameters of a coroutine, which GCC 12
  // copies bytewise; so only a trivially copyable pointer crosses async_initiate.
  auto* task = new F(std::move(f));
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
      [task](auto handler) {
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
