// The service's metrics: what the requests, token checks, user-action logs, the NATS link and
// the connection pool report as they happen, and what is read at scrape time (connections open,
// the process's memory, CPU and descriptors), given out as one Prometheus text exposition.
//
// Whatever is reported once per request (Route::observe, verification, user_log) goes to
// counters of the CPU the caller runs on, summed at scrape time: no lock, and no cache line that
// the I/O threads hand to each other. The rest is rare and lives in a prometheus::Registry.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework::admin {

// How a token check ended.
enum class Verification { Accepted, Refused, Timeout, NoResponders, Error };

// The database pool at one moment.
struct DbConnections {
  std::size_t open = 0;
  std::size_t in_use = 0;
  std::size_t idle = 0;
};

// Upper bounds of the duration histograms' buckets, in seconds (then +Inf): a request or a token
// check takes from a tenth of a millisecond to seconds (a token check gives up after 3 s).
inline constexpr std::array<std::chrono::nanoseconds, 15> kDurationBuckets = {
    std::chrono::microseconds(250),  std::chrono::microseconds(500), std::chrono::milliseconds(1),
    std::chrono::microseconds(2500), std::chrono::milliseconds(5),   std::chrono::milliseconds(10),
    std::chrono::milliseconds(25),   std::chrono::milliseconds(50),  std::chrono::milliseconds(100),
    std::chrono::milliseconds(250),  std::chrono::milliseconds(500), std::chrono::seconds(1),
    std::chrono::milliseconds(2500), std::chrono::seconds(5),        std::chrono::seconds(10)};

// The status codes of HTTP whose request counters exist from the start and are found without a
// lock; the application adds the codes of its own answers (Metrics' constructor), so that at
// most kMostUsualCodes codes are usual in all.
inline constexpr std::array<unsigned, 7> kHttpCodes = {200, 400, 404, 405, 413, 431, 500};
inline constexpr std::size_t kMostUsualCodes = 16;

// The usual codes in increasing order, without repeats: kHttpCodes and those of app_codes that
// are status codes (100 to 599), as many as there is room for.
struct UsualCodes {
  explicit UsualCodes(std::span<const unsigned> app_codes);
  // The counter of a usual code, or count for any other.
  std::size_t index(unsigned code) const { return code < index_of.size() ? index_of[code] : count; }

  std::array<unsigned, kMostUsualCodes> codes{};
  std::size_t count = 0;
  std::array<std::uint8_t, 600> index_of{};
};

class Metrics {
 public:
  // One route's request counters (by status code) and duration histogram.
  class Route {
    struct Key {};

   public:
    Route(Key /*only Metrics makes one*/, std::string label, std::size_t cells,
          const UsualCodes& usual);
    ~Route();
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

    // One answered request: its status code and how long it took from its first byte to its
    // answer. From any thread; lock-free for the usual codes, a lock for any other.
    void observe(unsigned code, std::chrono::nanoseconds took);

    const std::string& label() const { return label_; }

   private:
    friend class Metrics;
    struct Cell;

    std::string label_;
    std::unique_ptr<Cell[]> cells_;  // one per CPU
    std::size_t cell_count_;
    const UsualCodes& usual_;
    std::mutex rare_mutex_;
    std::vector<std::pair<unsigned, std::uint64_t>> rare_;  // other codes, in order of code
  };

  // build_info's labels, and the status codes the application's answers usually carry beside
  // kHttpCodes (its envelope's own codes, say).
  Metrics(std::string version, std::string revision, std::span<const unsigned> app_codes = {});
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The route of a path, made on first asking (at start-up, for each route of the table; the
  // lock taken here is never taken by observe); the same one for the same path. The reference
  // stays valid for the life of the Metrics.
  Route& route(std::string_view path);
  // Requests that matched no route: label "unmatched".
  Route& unmatched();

  // A token check ended; took is from its request to its outcome.
  void verification(Verification outcome, std::chrono::nanoseconds took);
  // A user-action log was handed to the NATS client (published), or could not be (failed).
  void user_log(bool published, std::uint64_t count = 1);
  // The NATS connection went up or down; a reconnect succeeded.
  void nats_connected(bool up);
  // Whether the token checks get replies: false while one went unanswered and none sent after it
  // was answered (1 until told otherwise).
  void account_service_answering(bool answering);
  void nats_reconnected(std::uint64_t count = 1);
  // The pool made a request wait at its open limit, a statement waited at the running limit (and
  // gave up waiting); a statement or connection failed.
  void db_wait(std::uint64_t count = 1);
  void db_statement_wait(std::uint64_t count = 1);
  void db_statement_gave_up(std::uint64_t count = 1);
  void db_error(std::uint64_t count = 1);
  // The pool closed connections on purpose: older than their lifetime, or their server said it
  // could not serve them.
  enum class Retired { Lifetime, CannotServe };
  void db_connections_retired(Retired why, std::uint64_t count = 1);

  // Runs at the start of each scrape, on the scraping thread: where the counts are kept by their
  // owners, it hands over what changed since the last scrape (an empty function: nothing).
  void set_before_scrape(std::function<void()> refresh);

  // Read at each scrape; an empty function (the default) leaves the series out, and so does a
  // function that throws. Called on the scraping thread: it must be quick and thread-safe.
  void set_db_connections(std::function<DbConnections()> read);
  void set_http_connections(std::function<std::size_t()> read);

  // Every series in the Prometheus text format 0.0.4.
  std::string scrape();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework::admin
