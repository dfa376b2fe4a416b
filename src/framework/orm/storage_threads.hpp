// The storage threads: where storage work that may block for long runs (opening a connection,
// waiting for one at the open limit, and every job of a thread that hosts no fibers). A thread
// is started when work finds none idle, up to the limit; the connection pool enforces the
// database's limits, so the threads only need to be as many as may wait at once.
#pragma once

#include <cstddef>
#include <memory>

#include "framework/orm/waiter.hpp"

namespace framework::orm {

// The most threads (at least one; 64 until set). Set at start-up, before serving.
void set_storage_thread_limit(std::size_t limit);

// Runs job->run and then job->finish on a storage thread. Without memory for the queue, or for
// a thread when none has started, it throws and leaves job with the caller.
void run_on_storage_thread(std::unique_ptr<Job>&& job);

// Storage threads started so far.
std::size_t storage_thread_count();

}  // namespace framework::orm
