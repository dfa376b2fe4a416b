/*
 * Holds one process-wide pool of storage threads, made with 64 threads on first use unless started
 * earlier.
 */
#include "framework/orm/offload.hpp"

#include <memory>

namespace framework::orm {
namespace {
std::unique_ptr<asio::thread_pool> pool;
}

void start_storage_threads(std::size_t count) {
  if (!pool) pool = std::make_unique<asio::thread_pool>(count == 0 ? 1 : count);
}

asio::thread_pool& storage_threads() {
  if (!pool) start_storage_threads(64);
  return *pool;
}

}  // namespace framework::orm
