#include "framework/orm/pool.hpp"

#include <errmsg.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "framework/log/console.hpp"
#include "framework/orm/fiber.hpp"

namespace framework::orm {
namespace {

std::once_flag library_once;

// An idle connection has nothing to read: readable means the server closed it (end of file) or
// sent a last error before closing.
bool closed_by_server(MYSQL* conn) {
  pollfd p{};
  p.fd = mysql_get_socket(conn);
  p.events = POLLIN | POLLPRI | POLLRDHUP;
  for (;;) {
    const int r = ::poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;
  }
}

bool read_port(const std::string& text, unsigned& port) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || p != end || value > 65535) return false;
  port = value;
  return true;
}

}  // namespace

Limits pool_limits(int64_t max_idle, int64_t max_open) {
  Limits l;
  l.max_idle = max_idle > 0 ? max_idle : 0;
  l.max_open = max_open > 0 ? max_open : 0;
  if (l.max_open > 0 && l.max_idle > l.max_open) l.max_idle = l.max_open;
  return l;
}

bool is_client_error(unsigned num) {
  return (num >= CR_MIN_ERROR && num <= CR_MAX_ERROR) || (num >= 5000 && num < 6000);
}

std::string error_text(unsigned num, const char* message) {
  // The server's message may quote a value it was sent; the text ends up in console lines.
  if (is_client_error(num)) return log::escape_controls(message);
  return "Error " + std::to_string(num) + ": " + log::escape_controls(message);
}

Pool::Pool(Dsn dsn, Limits limits) : dsn_(std::move(dsn)), limits_(limits) {
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  // Room for the usual idle connections up front, so that giving one back allocates nothing.
  idle_.reserve(static_cast<std::size_t>(std::min<int64_t>(limits_.max_idle, 256)));
}

Pool::~Pool() {
  for (MYSQL* conn : idle_) mysql_close(conn);
}

MYSQL* Pool::connect(std::string& error) const {
  unsigned port = 0;
  if (!read_port(dsn_.port, port)) {
    error = "invalid port in address " + dsn_.address;
    return nullptr;
  }
  MYSQL* conn = mysql_init(nullptr);
  if (conn == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  // Always TCP, also for "localhost"; no time limits (the library's defaults); no local files.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned local_infile = 0;
  mysql_optionsv(conn, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  if (!dsn_.charset.empty()) mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, dsn_.charset.c_str());
  // Statements in fibers use the client's non-blocking calls (the plain ones work as before).
  mysql_optionsv(conn, MYSQL_OPT_NONBLOCK, nullptr);
  const char* database = dsn_.database.empty() ? nullptr : dsn_.database.c_str();
  if (mysql_real_connect(conn, dsn_.host.c_str(), dsn_.user.c_str(), dsn_.password.c_str(),
                         database, port, nullptr, 0) == nullptr) {
    error = error_text(mysql_errno(conn), mysql_error(conn));
    mysql_close(conn);
    return nullptr;
  }
  if (!dsn_.charset.empty()) {
    const std::string set_names = "SET NAMES " + dsn_.charset;
    if (mysql_real_query(conn, set_names.data(), set_names.size()) != 0) {
      error = error_text(mysql_errno(conn), mysql_error(conn));
      mysql_close(conn);
      return nullptr;
    }
  }
  return conn;
}

void Pool::free_slot_locked() {
  if (waiters_.empty()) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->slot = true;
  ++open_;
  // Under the lock: the waiter may return, and destroy its condition variable, as soon as it
  // sees its slot.
  w->cv.notify_one();
}

Pool::Lease Pool::check(MYSQL* conn) {
  Lease lease;
  if (!closed_by_server(conn)) {
    lease.conn = conn;
    lease.reused = true;
    return lease;
  }
  {
    std::lock_guard lock(mutex_);
    --open_;
    free_slot_locked();
  }
  mysql_close(conn);
  lease.stale = true;
  return lease;
}

Pool::Lease Pool::acquire(Take how) {
  if (in_fiber()) {
    // An idle connection is taken on the spot; opening one or waiting for one may take long,
    // so that is done on a storage thread.
    if (how == Take::CachedOrNew) {
      std::unique_lock lock(mutex_);
      if (!idle_.empty()) {
        MYSQL* conn = idle_.back();
        idle_.pop_back();
        lock.unlock();
        return check(conn);
      }
    }
    Lease lease;
    auto blocking = [&] { lease = take(how); };
    run_on_storage_thread(blocking);
    return lease;
  }
  return take(how);
}

Pool::Lease Pool::take(Take how) {
  std::unique_lock lock(mutex_);
  MYSQL* surplus = nullptr;  // an idle connection closed to make room for a new one
  if (!idle_.empty()) {
    MYSQL* conn = idle_.back();
    idle_.pop_back();
    if (how == Take::CachedOrNew) {
      lock.unlock();
      return check(conn);
    }
    surplus = conn;  // its place is taken over by the new connection
  } else if (limits_.max_open <= 0 || open_ < limits_.max_open) {
    ++open_;
  } else {
    Waiter w;
    waiters_.push_back(&w);
    w.cv.wait(lock, [&] { return w.conn != nullptr || w.slot; });
    if (w.conn != nullptr) {
      if (how == Take::CachedOrNew) {
        lock.unlock();
        return check(w.conn);
      }
      surplus = w.conn;
    }
  }
  lock.unlock();

  if (surplus != nullptr) mysql_close(surplus);
  Lease lease;
  lease.conn = connect(lease.error);
  if (lease.conn == nullptr) {
    std::lock_guard relock(mutex_);
    --open_;
    free_slot_locked();
  }
  return lease;
}

void Pool::release(MYSQL* conn, bool broken) {
  if (conn == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    if (!broken) {
      if (!waiters_.empty()) {
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        w->conn = conn;
        w->cv.notify_one();
        return;
      }
      if (static_cast<int64_t>(idle_.size()) < limits_.max_idle) {
        idle_.push_back(conn);
        return;
      }
    }
    --open_;
    free_slot_locked();
  }
  mysql_close(conn);
}

}  // namespace framework::orm
