#include "app/shutdown.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>

#include "framework/log/console.hpp"
#include "framework/natsx/errors.hpp"
#include "framework/natsx/link.hpp"
#include "framework/phases.hpp"
#include "framework/web/server.hpp"

namespace app {
namespace {

namespace log = framework::log;
using Clock = std::chrono::steady_clock;

// The logs get at least this long after the requests, whatever is left of the drain time.
constexpr auto kLeastFlushTime = std::chrono::seconds(2);
// The console lines of the drain itself, once everything else is done.
constexpr auto kConsoleFlushTime = std::chrono::milliseconds(500);
constexpr auto kPollEvery = std::chrono::milliseconds(10);
// How often the watcher looks whether its owner wants it to stop.
constexpr long kWatchSliceNs = 200'000'000;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

const char* signal_name(int signal) {
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

std::string seconds_text(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", std::chrono::duration<double>(d).count());
  return text;
}

// Ends the process as the signal does by default. The first process of a PID namespace (a
// container's) is not ended by a signal's default action: it exits with 128 + the signal's
// number instead, as a shell reports such an end.
[[noreturn]] void end_as(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Shutdown::Shutdown() : watcher_([this] { watch(); }) {}

void Shutdown::serving(Parts parts) {
  parts_.emplace(std::move(parts));
  serving_.store(true, std::memory_order_release);
}

Shutdown::~Shutdown() {
  stopping_.store(true);
  if (watcher_.joinable()) watcher_.join();
  if (drainer_.joinable()) drainer_.join();
}

void Shutdown::watch() {
  const sigset_t set = stop_signals();
  const timespec slice{0, kWatchSliceNs};
  while (!stopping_.load()) {
    const int signal = sigtimedwait(&set, nullptr, &slice);
    if (signal < 0) continue;  // the slice passed, or interrupted
    // Still starting, or the second one: at once.
    if (!serving_.load(std::memory_order_acquire) || drainer_.joinable()) end_as(signal);
    try {
      drainer_ = std::thread([this, signal] { drain(signal); });
    } catch (const std::system_error&) {
      // No thread to drain with (no memory or threads left): ended at once, as a second
      // signal would.
      end_as(signal);
    }
  }
}

void Shutdown::drain(int signal) {
  try {
    drain_steps(signal);
  } catch (...) {
    // The drain's entries need memory; without it the process still ends as the signal says.
  }
  end_as(signal);
}

void Shutdown::drain_steps(int signal) {
  const Parts& parts = *parts_;
  framework::web::Server& server = parts.server;
  framework::natsx::Connection& nats = parts.nats;
  if (parts.on_drain) parts.on_drain();
  if (signal == SIGTERM && parts.drain_delay.count() > 0) {
    log::entry(log::Level::Informational,
               std::string("shutdown: ") + signal_name(signal) +
                   " received, not ready from now on; serving on for the drain delay of " +
                   std::to_string(parts.drain_delay.count()) + "s, then draining");
    // A second signal ends the process meanwhile (the watcher takes it).
    std::this_thread::sleep_for(parts.drain_delay);
  }
  const auto start = Clock::now();
  const auto deadline = start + parts.drain_time;
  const std::uint64_t answered_before = server.requests_answered();
  const std::uint64_t logs_before = nats.publisher().plain_sent();
  log::entry(log::Level::Informational,
             std::string("shutdown: ") + signal_name(signal) +
                 " received, draining: " + std::to_string(server.requests_in_progress()) +
                 " requests in progress, " + std::to_string(server.connections()) +
                 " connections open, for up to " + std::to_string(parts.drain_time.count()) + "s");
  server.begin_drain();

  while (server.connections() != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(kPollEvery);
  const std::size_t unanswered = server.requests_in_progress();
  const std::size_t still_open = server.connections();

  const framework::natsx::FlushResult flushed =
      nats.flush(std::max(deadline, Clock::now() + kLeastFlushTime));
  const std::uint64_t answered = server.requests_answered() - answered_before;
  const std::uint64_t published = nats.publisher().plain_sent() - logs_before;
  const auto lost = static_cast<std::uint64_t>(std::max<long>(flushed.undelivered, 0));
  const std::uint64_t delivered = published > lost ? published - lost : 0;

  if (unanswered != 0 || still_open != 0) {
    log::entry(log::Level::Error,
               "shutdown: drain time over with " + std::to_string(unanswered) +
                   " requests unanswered and " + std::to_string(still_open) +
                   " connections open; raise draintimeout if requests need longer");
  }
  if (flushed.status != NATS_OK) {
    const std::string why = framework::natsx::status_text(flushed.status);
    if (flushed.undelivered > 0) {
      log::entry(log::Level::Error, "shutdown: " + std::to_string(flushed.undelivered) +
                                        " user-action logs could not be delivered: " + why);
    } else {
      log::entry(log::Level::Error,
                 "shutdown: the NATS server did not confirm the user-action logs sent: " + why);
    }
  }
  log::entry(log::Level::Informational,
             "shutdown: drained in " + seconds_text(Clock::now() - start) + ": " +
                 std::to_string(answered) + " requests answered, " + std::to_string(delivered) +
                 " user-action logs delivered; ending on " + signal_name(signal));
  log::flush(std::chrono::duration_cast<std::chrono::milliseconds>(kConsoleFlushTime));
  framework::phases::write_all();  // builds that time requests: their steps, for bench/phases
}

}  // namespace app
