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
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
      [](auto handler, F f) {
        auto& pool = storage_threads();
        asio::post(pool, [f = std::move(f), handler = std::move(handler)]() mutable {
          R result = f();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::exception_ptr{}, std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace framework::orm
