#include "framework/orm/pool.hpp"

#include <errmsg.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "framework/log/console.hpp"

namespace framework::orm {
namespace {

// The client library's own process-wide initialisation, made once by the first pool.
std::once_flag library_once;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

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

// How often release looks through the idle connections for those past their lifetime.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);

bool read_port(const std::string& text, unsigned& port) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || p != end || value > 65535) return false;
  port = value;
  return true;
}

}  // namespace

Limits pool_limits(int64_t max_idle, int64_t max_open, int64_t max_running,
                   int64_t max_queue_wait_ms) {
  Limits l;
  l.max_idle = max_idle > 0 ? max_idle : 0;
  l.max_open = max_open > 0 ? max_open : 0;
  l.max_running = max_running > 0 ? max_running : 0;
  l.max_queue_wait_ms = max_queue_wait_ms > 0 ? max_queue_wait_ms : 0;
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

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      session_(std::move(other.session_)),
      reused_(other.reused_),
      stale_(other.stale_),
      broken_(other.broken_),
      unable_(other.unable_),
      error_(std::move(other.error_)) {}

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::exchange(other.pool_, nullptr);
    session_ = std::move(other.session_);
    reused_ = other.reused_;
    stale_ = other.stale_;
    broken_ = other.broken_;
    unable_ = other.unable_;
    error_ = std::move(other.error_);
  }
  return *this;
}

void Pool::Lease::reset() noexcept {
  if (session_.conn != nullptr) pool_->release(std::move(session_), broken_, unable_);
  session_ = Session{};
  broken_ = false;
  unable_ = false;
}

Pool::Pool(Dsn dsn, Limits limits, Tls tls)
    : dsn_(std::move(dsn)),
      limits_(limits),
      tls_(std::move(tls)),
      gate_(static_cast<std::size_t>(limits_.max_running),
            std::chrono::milliseconds(limits_.max_queue_wait_ms)),
      roots_dir_(tls_.on() ? system_roots_dir() : std::string()) {
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  // Room for the usual idle connections up front, so that giving one back allocates nothing.
  idle_.reserve(static_cast<std::size_t>(std::min<int64_t>(limits_.max_idle, 256)));
}

Pool::~Pool() = default;

Pool::Stats Pool::stats() {
  std::unique_lock lock(mutex_);
  Stats s{open_, static_cast<int64_t>(idle_.size()), waits_,
          errors_.load(std::memory_order_relaxed), 0};
  s.retired_lifetime = retired_lifetime_;
  s.retired_unable = retired_unable_;
  lock.unlock();
  s.statement_waits = gate_.waits();
  s.statement_gave_up = gate_.gave_up();
  return s;
}

void Pool::keep_fewer_statements() {
  std::size_t kept = statements_kept_.load(std::memory_order_relaxed);
  while (kept > 1 &&
         !statements_kept_.compare_exchange_weak(kept, kept / 2, std::memory_order_relaxed)) {
  }
}

Result<Connection> Pool::connect_outside(std::chrono::seconds limit) const {
  return connect(std::max(limit, std::chrono::seconds(1)));
}

Result<Connection> Pool::connect(std::chrono::seconds limit) const {
  unsigned port = 0;
  if (!read_port(dsn_.port, port))
    return Status::failure("invalid port in address " + dsn_.address);
  Connection conn(mysql_init(nullptr));
  if (conn == nullptr) return Status::failure("out of memory");
  MYSQL* c = conn.get();
  // Always TCP, also for "localhost"; no time limits (the library's defaults) unless asked; no
  // local files.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(c, MYSQL_OPT_PROTOCOL, &protocol);
  if (limit.count() > 0) {
    const auto seconds = static_cast<unsigned>(limit.count());
    mysql_optionsv(c, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
    mysql_optionsv(c, MYSQL_OPT_READ_TIMEOUT, &seconds);
    mysql_optionsv(c, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  }
  unsigned local_infile = 0;
  mysql_optionsv(c, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  if (!dsn_.charset.empty()) mysql_optionsv(c, MYSQL_SET_CHARSET_NAME, dsn_.charset.c_str());
  apply_tls(c, tls_, roots_dir_);
  // Statements in fibers use the client's non-blocking calls (the plain ones work as before).
  mysql_optionsv(c, MYSQL_OPT_NONBLOCK, nullptr);
  const char* database = dsn_.database.empty() ? nullptr : dsn_.database.c_str();
  if (mysql_real_connect(c, dsn_.host.c_str(), dsn_.user.c_str(), dsn_.password.c_str(), database,
                         port, nullptr, 0) == nullptr) {
    if (tls_.on() && mysql_errno(c) == CR_SSL_CONNECTION_ERROR)
      return Status::failure(tls_failure_text(tls_, dsn_.host, dsn_.address, mysql_error(c)));
    return Status::failure(error_text(mysql_errno(c), mysql_error(c)));
  }
  if (!dsn_.charset.empty()) {
    const std::string set_names = "SET NAMES " + dsn_.charset;
    if (mysql_real_query(c, set_names.data(), set_names.size()) != 0) {
      return Status::failure(error_text(mysql_errno(c), mysql_error(c)));
    }
  }
  return conn;
}

void Pool::free_slot_locked() {
  if (waiters_.empty()) return;
  Queued* w = waiters_.front();
  waiters_.pop_front();
  w->slot = true;
  ++open_;
  // Under the lock: the waiter may return, and destroy its condition variable, as soon as it
  // sees its slot.
  w->cv.notify_one();
}

Pool::Lease Pool::leased(Session session, bool reused) {
  Lease lease;
  lease.pool_ = this;
  lease.session_ = std::move(session);
  lease.reused_ = reused;
  return lease;
}

Pool::Lease Pool::check(Session session) {
  if (!closed_by_server(session.conn.get())) return leased(std::move(session), true);
  {
    std::lock_guard lock(mutex_);
    --open_;
    free_slot_locked();
  }
  session = Session{};
  Lease lease;
  lease.stale_ = true;
  return lease;
}

Pool::Lease Pool::acquire(Take how, Waiter& w) {
  if (how == Take::CachedOrNew) {
    std::unique_lock lock(mutex_);
    if (!idle_.empty()) {
      Session session = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      return check(std::move(session));
    }
  }
  Lease lease;
  auto blocking = [&] { lease = take(how); };
  w.block(blocking);
  return lease;
}

Pool::Lease Pool::take(Take how) {
  std::unique_lock lock(mutex_);
  Session surplus;  // an idle connection closed to make room for a new one
  if (!idle_.empty()) {
    Session session = std::move(idle_.back());
    idle_.pop_back();
    if (how == Take::CachedOrNew) {
      lock.unlock();
      return check(std::move(session));
    }
    surplus = std::move(session);  // its place is taken over by the new connection
  } else if (limits_.max_open <= 0 || open_ < limits_.max_open) {
    ++open_;
  } else {
    Queued w;
    waiters_.push_back(&w);
    ++waits_;
    w.cv.wait(lock, [&] { return w.session.conn != nullptr || w.slot; });
    if (w.session.conn != nullptr) {
      if (how == Take::CachedOrNew) {
        lock.unlock();
        return check(std::move(w.session));
      }
      surplus = std::move(w.session);
    }
  }
  lock.unlock();

  // The place counted for the new connection goes back if it is not made, also when making it
  // runs out of memory.
  struct Place {
    explicit Place(Pool& p) : pool(p) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Pool& pool;
    bool held = true;
    ~Place() {
      if (!held) return;
      std::lock_guard relock(pool.mutex_);
      --pool.open_;
      pool.free_slot_locked();
    }
  } place{*this};
  surplus = Session{};
  Result<Connection> conn = connect();
  if (conn.failed()) {
    Lease lease;
    lease.error_ = conn.message();
    return lease;
  }
  Session session(std::move(conn).value());
  session.dialled = Session::Clock::now();
  Lease lease = leased(std::move(session), false);
  place.held = false;
  return lease;
}

template <std::size_t N>
std::size_t Pool::sweep_locked(std::array<Session, N>& out, Session::Clock::time_point now,
                               Session::Clock::time_point before) {
  if (now < next_sweep_) return 0;
  next_sweep_ = now + kSweepEvery;
  std::size_t n = 0;
  for (std::size_t i = 0; i < idle_.size() && n < out.size();) {
    if (idle_[i].dialled >= before) {
      ++i;
      continue;
    }
    out[n++] = std::move(idle_[i]);
    idle_[i] = std::move(idle_.back());
    idle_.pop_back();
    ++retired_lifetime_;
    --open_;
    free_slot_locked();
  }
  return n;
}

void Pool::release(Session session, bool broken, bool unable) noexcept {
  if (session.conn == nullptr) return;
  // Read only with a lifetime set: without one, giving back reads no clock.
  const auto lifetime = std::chrono::nanoseconds(max_lifetime_ns_.load(std::memory_order_relaxed));
  // Idle connections past their lifetime, closed outside the lock; made only with a lifetime.
  std::optional<std::array<Session, 4>> aged;
  {
    std::lock_guard lock(mutex_);
    if (unable) ++retired_unable_;
    bool retire = false;
    if (lifetime.count() > 0) {
      const auto now = Session::Clock::now();
      const auto before = now - lifetime;
      sweep_locked(aged.emplace(), now, before);
      retire = !broken && session.dialled < before;
      if (retire) ++retired_lifetime_;
    }
    if (!broken && !retire) {
      if (!waiters_.empty()) {
        Queued* w = waiters_.front();
        waiters_.pop_front();
        w->session = std::move(session);
        w->cv.notify_one();
        return;
      }
      if (static_cast<int64_t>(idle_.size()) < limits_.max_idle) {
        try {
          idle_.push_back(std::move(session));  // moves nothing when it throws
          return;
        } catch (const std::bad_alloc&) {
          // No room to keep it idle: it is closed instead.
        }
      }
    }
    --open_;
    free_slot_locked();
  }
  session = Session{};  // closed outside the lock
}

}  // namespace framework::orm
