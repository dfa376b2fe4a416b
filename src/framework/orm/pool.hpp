// The connection pool of a database alias: MariaDB Connector/C connections with the idle and
// open limits, connections closed by the server detected before they are used, and connections
// older than a lifetime, when one is set, closed as they come back.
#pragma once

#include <mysql.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "framework/orm/dsn.hpp"
#include "framework/orm/gate.hpp"
#include "framework/orm/handles.hpp"
#include "framework/orm/statement_cache.hpp"
#include "framework/orm/tls.hpp"
#include "framework/orm/waiter.hpp"
#include "framework/status.hpp"

namespace framework::orm {

// The limits as the pool applies them: max_idle 0 keeps no idle connection, max_open 0 means no
// limit. A positive open limit below the idle limit lowers the idle limit to it. max_running:
// the most statements waiting for the server's answer at once (see gate.hpp); 0, no limit.
// max_queue_wait_ms: how long a statement may wait for its turn there before it fails; 0, as long
// as it takes.
struct Limits {
  int64_t max_idle = 0;
  int64_t max_open = 0;
  int64_t max_running = 0;
  int64_t max_queue_wait_ms = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};
Limits pool_limits(int64_t max_idle, int64_t max_open, int64_t max_running = 0,
                   int64_t max_queue_wait_ms = 0);

// Reasons as the service writes them: "Error <num>: <message>" for the server's errors, the
// message alone for the client library's own (network, protocol); control bytes of the message
// as \xHH.
std::string error_text(unsigned num, const char* message);
bool is_client_error(unsigned num);

// A pooled connection and the statements prepared on it. The connection is closed first, which
// detaches its statements: they are then only freed, with nothing sent.
struct Session {
  using Clock = std::chrono::steady_clock;

  Session() = default;
  Session(Connection c) : conn(std::move(c)) {}
  Session(Session&&) noexcept = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session& operator=(Session&& other) noexcept {
    if (this != &other) {
      conn.reset();
      statements = std::move(other.statements);
      conn = std::move(other.conn);
      dialled = other.dialled;
    }
    return *this;
  }
  ~Session() = default;  // the members end in reverse order: the connection first

  StatementCache statements;
  Connection conn;
  Clock::time_point dialled{};  // when the connection was opened
};

class Pool {
 public:
  // Every connection, the pool's own and those of connect_outside, is opened with tls.
  Pool(Dsn dsn, Limits limits, Tls tls = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  enum class Take { CachedOrNew, AlwaysNew };

  // A connection taken from the pool, given back when the lease ends (closed, and its place
  // freed, once marked broken); or why there is none.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }

    MYSQL* get() const { return session_.conn.get(); }
    explicit operator bool() const { return session_.conn != nullptr; }
    // The statements prepared on the connection, kept with it in the pool.
    StatementCache& statements() { return session_.statements; }
    bool reused() const { return reused_; }  // taken from the idle connections
    // An idle connection the server had closed: discarded; try again.
    bool stale() const { return stale_; }
    // No connection could be opened.
    const std::string& error() const { return error_; }

    // The connection is gone or in an unknown state: close it instead of keeping it.
    void mark_broken() { broken_ = true; }
    // Its server said it cannot serve it (see retires_connection): closed as a broken one, and
    // counted among the retired (Stats::retired_unable).
    void mark_unable() {
      broken_ = true;
      unable_ = true;
    }
    bool broken() const { return broken_; }
    // Gives the connection back now.
    void reset() noexcept;

   private:
    friend class Pool;
    Pool* pool_ = nullptr;
    Session session_;
    bool reused_ = false;
    bool stale_ = false;
    bool broken_ = false;
    bool unable_ = false;
    std::string error_;
  };

  // An idle connection is taken on the spot; opening one, or waiting without a time limit while
  // the open limit is reached, is done as w blocks (a fiber is parked meanwhile).
  Lease acquire(Take how, Waiter& w);

  // The statements of the pool's connections take their turn here for each round trip.
  Gate& gate() { return gate_; }

  // Connections opened longer ago than this are closed when they come back from use, idle ones
  // found so as others come back, and new ones opened as they are needed; zero (the default):
  // connections live as long as the server keeps them. From any thread.
  void set_max_lifetime(std::chrono::seconds lifetime) {
    max_lifetime_ns_.store(std::chrono::nanoseconds(lifetime).count(), std::memory_order_relaxed);
  }
  std::chrono::nanoseconds max_lifetime() const {
    return std::chrono::nanoseconds(max_lifetime_ns_.load(std::memory_order_relaxed));
  }

  // How long a statement the server could not serve waits before it runs once more on a new
  // connection (see statement.cpp); zero (the default): at once. From any thread.
  void set_retry_delay(std::chrono::milliseconds delay) {
    retry_delay_ns_.store(std::chrono::nanoseconds(delay).count(), std::memory_order_relaxed);
  }
  std::chrono::nanoseconds retry_delay() const {
    return std::chrono::nanoseconds(retry_delay_ns_.load(std::memory_order_relaxed));
  }

  const Dsn& dsn() const { return dsn_; }
  const Tls& tls() const { return tls_; }
  Limits limits() const { return limits_; }

  // What the pool holds at the moment, and what it has counted since it was made.
  struct Stats {
    int64_t open = 0;  // idle, in use and being opened
    int64_t idle = 0;
    uint64_t waits = 0;              // takers that waited at the open limit
    uint64_t errors = 0;             // failed statements and connections (count_error)
    uint64_t statement_waits = 0;    // statements that waited at the running limit
    uint64_t statement_gave_up = 0;  // and those of them that gave up waiting
    uint64_t retired_lifetime = 0;   // connections closed for their age (set_max_lifetime)
    uint64_t retired_unable = 0;     // closed as their server could not serve them (mark_unable)
  };
  Stats stats();
  void count_error() { errors_.fetch_add(1, std::memory_order_relaxed); }

  // How many prepared statements a connection keeps (StatementCache::kKept until the server
  // refuses one more: then half as many each time, down to one, for every connection).
  std::size_t statements_kept() const { return statements_kept_.load(std::memory_order_relaxed); }
  void keep_fewer_statements();

  // A connection of its own, outside the pool and its limits, whose connect, reads and writes
  // each give up after `limit` (whole seconds, at least 1): for a health check.
  Result<Connection> connect_outside(std::chrono::seconds limit) const;

 private:
  // A taker waiting at the open limit.
  struct Queued {
    std::condition_variable cv;
    Session session;    // handed over by release
    bool slot = false;  // may open a connection of its own (counted already)
  };

  Lease take(Take how);
  Lease leased(Session session, bool reused);
  // No time limit: zero.
  Result<Connection> connect(std::chrono::seconds limit = {}) const;
  Lease check(Session session);
  void release(Session session, bool broken, bool unable = false) noexcept;
  // With the lock held, at most once per kSweepEvery: moves up to out.size() idle connections
  // opened before `before` into out, freeing their places; gives how many.
  template <std::size_t N>
  std::size_t sweep_locked(std::array<Session, N>& out, Session::Clock::time_point now,
                           Session::Clock::time_point before);
  // With the lock held: the place of a closed connection goes to the first waiter, if any.
  void free_slot_locked();

  const Dsn dsn_;
  const Limits limits_;
  const Tls tls_;
  Gate gate_;
  const std::string roots_dir_;  // the system's trusted roots, for verifying without a CA file
  // Guards the idle connections, the queue of waiters and the count of open ones; never held
  // while talking to the server or closing a connection.
  std::mutex mutex_;
  std::vector<Session> idle_;
  std::deque<Queued*> waiters_;
  int64_t open_ = 0;  // idle, in use and being opened
  uint64_t waits_ = 0;
  uint64_t retired_lifetime_ = 0;
  uint64_t retired_unable_ = 0;
  Session::Clock::time_point next_sweep_{};
  std::atomic<int64_t> max_lifetime_ns_{0};  // 0: no lifetime
  std::atomic<int64_t> retry_delay_ns_{0};
  std::atomic<uint64_t> errors_{0};
  std::atomic<std::size_t> statements_kept_{StatementCache::kKept};
};

}  // namespace framework::orm
