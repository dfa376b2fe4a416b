// SIGTERM and SIGINT wind the service down instead of cutting it off: requests already begun are
// answered, their user-action logs handed to NATS and confirmed, the console lines written; then
// the process ends as that signal would have ended it. A second signal ends it at once.
// With a drain delay, SIGTERM first turns readiness 503 and serves on as before for that long, so
// that load balancers take the copy out before its connections are closed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace framework::web {
class Server;
}
namespace framework::natsx {
class Connection;
}

namespace app {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts afterwards:
// only the shutdown watcher takes them. Call first in main, before any thread exists.
void block_stop_signals();

class Shutdown {
 public:
  struct Parts {
    framework::web::Server& server;
    framework::natsx::Connection& nats;
    // How long requests in progress are given; the logs get what is left, at least 2 s.
    std::chrono::seconds drain_time{10};
    // Runs at the signal, before anything else (readiness turns 503).
    std::function<void()> on_drain;
    // How long SIGTERM leaves everything serving as before once on_drain has run, before the
    // drain begins; zero: none. SIGINT, an operator's stop at a terminal, drains at once.
    std::chrono::seconds drain_delay{0};
  };

  // Starts the watcher thread, which takes the signals blocked by block_stop_signals. Until
  // serving() a signal ends the process at once, as it did before start-up was done.
  Shutdown();
  // From now on a signal drains these parts.
  void serving(Parts parts);
  // Stops watching (a drain under way runs to its end, which ends the process).
  ~Shutdown();
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

 private:
  void watch();
  // Drains, then ends the process as the signal would.
  [[noreturn]] void drain(int signal);
  void drain_steps(int signal);

  std::optional<Parts> parts_;
  std::atomic<bool> serving_{false};  // parts_ is set
  std::atomic<bool> stopping_{false};
  std::thread drainer_;  // started by the first signal
  std::thread watcher_;  // last: it starts once the rest is in place
};

}  // namespace app
