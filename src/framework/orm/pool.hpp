// The connection pool of a database alias: MariaDB Connector/C connections with the idle and
// open limits, and connections closed by the server detected before they are used.
#pragma once

#include <mysql.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "framework/orm/dsn.hpp"

namespace framework::orm {

// The limits as the pool applies them: max_idle 0 keeps no idle connection, max_open 0 means no
// limit. A positive open limit below the idle limit lowers the idle limit to it.
struct Limits {
  int64_t max_idle = 0;
  int64_t max_open = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};
Limits pool_limits(int64_t max_idle, int64_t max_open);

// Reasons as the service writes them: "Error <num>: <message>" for the server's errors, the
// message alone for the client library's own (network, protocol); control bytes of the message
// as \xHH.
std::string error_text(unsigned num, const char* message);
bool is_client_error(unsigned num);

class Pool {
 public:
  Pool(Dsn dsn, Limits limits);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  enum class Take { CachedOrNew, AlwaysNew };

  struct Lease {
    MYSQL* conn = nullptr;
    bool reused = false;  // taken from the idle connections
    bool stale = false;   // an idle connection the server had closed; discarded, try again
    std::string error;    // no connection could be opened
  };

  // Blocks without a time limit while the open limit is reached (in a fiber, only the fiber
  // waits).
  Lease acquire(Take how);
  // Gives a connection back; a broken one is closed and its place freed.
  void release(MYSQL* conn, bool broken);

  const Dsn& dsn() const { return dsn_; }
  Limits limits() const { return limits_; }

 private:
  struct Waiter {
    std::condition_variable cv;
    MYSQL* conn = nullptr;  // handed over by release
    bool slot = false;      // may open a connection of its own (counted already)
  };

  Lease take(Take how);
  MYSQL* connect(std::string& error) const;
  Lease check(MYSQL* conn);
  // With the lock held: the place of a closed connection goes to the first waiter, if any.
  void free_slot_locked();

  const Dsn dsn_;
  const Limits limits_;
  std::mutex mutex_;
  std::vector<MYSQL*> idle_;
  std::deque<Waiter*> waiters_;
  int64_t open_ = 0;  // idle, in use and being opened
};

}  // namespace framework::orm
