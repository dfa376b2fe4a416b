#include "framework/orm/statement.hpp"

#include <errmsg.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "framework/orm/echo.hpp"
#include "framework/orm/handles.hpp"
#include "framework/orm/waiter.hpp"

namespace framework::orm {
namespace {

// The client's calls that talk to the server: for a non-blocking waiter through the non-blocking
// variants, which give the socket waits to it; else the plain blocking calls.
template <class T, class Start, class Cont>
T without_blocking(Waiter& w, MYSQL* conn, Start start, Cont cont) {
  T ret{};
  int status = start(&ret);
  while (status != 0) status = cont(&ret, w.wait(conn, status));
  return ret;
}

// A prepare and an execute wait for the server's answer; each takes its turn at the pool's gate
// for that round trip. Rows are read without it: the server has begun answering by then (for a
// long result it may still be reading and sending the rest). kGaveUp: the turn did not come in
// time, and nothing was sent.
constexpr int kGaveUp = -1;

int stmt_prepare(Gate& gate, Waiter& w, MYSQL_STMT* stmt, std::string_view sql) {
  const Gate::Pass turn = gate.enter(w, w.party);
  if (!turn) return kGaveUp;
  if (!w.nonblocking()) return mysql_stmt_prepare(stmt, sql.data(), sql.size());
  return without_blocking<int>(
      w, stmt->mysql,
      [&](int* r) { return mysql_stmt_prepare_start(r, stmt, sql.data(), sql.size()); },
      [&](int* r, int st) { return mysql_stmt_prepare_cont(r, stmt, st); });
}

int stmt_execute(Gate& gate, Waiter& w, MYSQL_STMT* stmt) {
  const Gate::Pass turn = gate.enter(w, w.party);
  if (!turn) return kGaveUp;
  phases::stamp(w.phases, phases::Admitted);
  const int rc =
      !w.nonblocking()
          ? mysql_stmt_execute(stmt)
          : without_blocking<int>(
                w, stmt->mysql, [&](int* r) { return mysql_stmt_execute_start(r, stmt); },
                [&](int* r, int st) { return mysql_stmt_execute_cont(r, stmt, st); });
  phases::stamp(w.phases, phases::Answered);
  return rc;
}

int stmt_fetch(Waiter& w, MYSQL_STMT* stmt) {
  if (!w.nonblocking()) return mysql_stmt_fetch(stmt);
  return without_blocking<int>(
      w, stmt->mysql, [&](int* r) { return mysql_stmt_fetch_start(r, stmt); },
      [&](int* r, int st) { return mysql_stmt_fetch_cont(r, stmt, st); });
}

// A long read lets its thread serve others after this many rows.
constexpr uint64_t kRowsPerTurn = 256;

// The largest text buffer a waiter keeps between statements.
constexpr std::size_t kKeptTextBuffer = 1 << 20;

// Where an empty text argument points: the library takes a null buffer for a missing value.
// The client reads parameter buffers and never writes them.
constexpr char kEmptyText[1] = {0};

// Server errors of a server that cannot serve a connection now (see retires_connection).
constexpr unsigned kNotReady = 1047;         // ER_UNKNOWN_COM_ERROR, "WSREP has not yet prepared"
constexpr unsigned kShutdown = 1053;         // ER_SERVER_SHUTDOWN
constexpr unsigned kLockWaitTimeout = 1205;  // ER_LOCK_WAIT_TIMEOUT
constexpr unsigned kReadOnly = 1290;         // ER_OPTION_PREVENTS_STATEMENT (--read-only)
constexpr unsigned kKilled = 1927;           // ER_CONNECTION_KILLED

bool connection_gone(unsigned num) {
  return num == CR_SERVER_GONE_ERROR || num == CR_SERVER_LOST;
}

void to_mysql_time(const timex::Time& t, bool local, MYSQL_TIME& out) {
  timex::Time wall = t;
  if (local) {
    wall = timex::to_local(t);
  } else {
    wall.offset = 0;
    wall.local = false;
  }
  const timex::Civil c = timex::civil(wall);
  out = MYSQL_TIME{};
  out.year = static_cast<unsigned>(c.year);
  out.month = static_cast<unsigned>(c.month);
  out.day = static_cast<unsigned>(c.day);
  out.hour = static_cast<unsigned>(c.hour);
  out.minute = static_cast<unsigned>(c.minute);
  out.second = static_cast<unsigned>(c.second);
  out.second_part = static_cast<unsigned long>(c.nsec / 1000);
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
}

timex::Time from_mysql_time(const MYSQL_TIME& t, bool local) {
  // The zero date stands for a time that is not set.
  if (t.year == 0 && t.month == 0 && t.day == 0) return timex::Time{};
  timex::Civil c;
  c.year = t.year;
  c.month = static_cast<int>(t.month);
  c.day = static_cast<int>(t.day);
  c.hour = static_cast<int>(t.hour);
  c.minute = static_cast<int>(t.minute);
  c.second = static_cast<int>(t.second);
  c.nsec = static_cast<int32_t>(t.second_part * 1000);
  return local ? timex::from_local(c) : timex::from_offset(c, 0);
}

void bind_params(Scratch& s, std::span<const Arg> args, bool local) {
  s.params.assign(args.size(), MYSQL_BIND{});
  s.param_times.resize(args.size());
  s.param_lengths.resize(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    MYSQL_BIND& b = s.params[i];
    switch (a.kind) {
      case Arg::Kind::Int:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(&a.integer);
        break;
      case Arg::Kind::Text:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(a.text.empty() ? kEmptyText : a.text.data());
        b.buffer_length = a.text.size();
        s.param_lengths[i] = a.text.size();
        b.length = &s.param_lengths[i];
        break;
      case Arg::Kind::Time:
        to_mysql_time(a.time, local, s.param_times[i]);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &s.param_times[i];
        break;
    }
  }
}

void bind_text_buffer(MYSQL_BIND& b, Column& c) {
  b.buffer = c.text.data();
  b.buffer_length = c.text.size();
}

void bind_results(Scratch& s, std::span<const Target> row, unsigned field_count) {
  s.results.assign(field_count, MYSQL_BIND{});
  if (s.columns.size() < field_count) s.columns.resize(field_count);
  for (unsigned i = 0; i < field_count; ++i) {
    MYSQL_BIND& b = s.results[i];
    Column& c = s.columns[i];
    b.is_null = &c.is_null;
    b.error = &c.error;
    b.length = &c.length;
    // Columns beyond the targets are read as text and dropped.
    const Target::Kind kind = i < row.size() ? row[i].kind : Target::Kind::Text;
    switch (kind) {
      case Target::Kind::Int:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.integer;
        break;
      case Target::Kind::Text:
        // Room for a varchar(256) of four-byte characters; longer texts grow it.
        if (c.text.size() < 1024) c.text.resize(1024);
        b.buffer_type = MYSQL_TYPE_STRING;
        bind_text_buffer(b, c);
        break;
      case Target::Kind::Time:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &c.time;
        break;
    }
  }
}

// Reads the columns that did not fit into grown buffers. Gives the failing column's error
// number, or 0.
unsigned fetch_truncated(Scratch& s, MYSQL_STMT* stmt, std::span<const Target> row) {
  bool rebind = false;
  for (unsigned i = 0; i < s.results.size(); ++i) {
    MYSQL_BIND& b = s.results[i];
    Column& c = s.columns[i];
    if (b.buffer_type != MYSQL_TYPE_STRING || c.is_null || c.length <= b.buffer_length) continue;
    c.text.resize(c.length);
    bind_text_buffer(b, c);
    rebind = true;
    if (i >= row.size()) continue;
    if (mysql_stmt_fetch_column(stmt, &b, i, 0) != 0) return mysql_stmt_errno(stmt);
  }
  if (rebind && mysql_stmt_bind_result(stmt, s.results.data()) != 0) return mysql_stmt_errno(stmt);
  return 0;
}

void store_row(const Scratch& s, std::span<const Target> row, bool local) {
  for (std::size_t i = 0; i < row.size() && i < s.columns.size(); ++i) {
    const Column& c = s.columns[i];
    switch (row[i].kind) {
      case Target::Kind::Int:
        *static_cast<int64_t*>(row[i].ptr) = c.is_null ? 0 : c.integer;
        break;
      case Target::Kind::Text:
        static_cast<std::string*>(row[i].ptr)->assign(c.text.data(), c.is_null ? 0 : c.length);
        break;
      case Target::Kind::Time:
        *static_cast<timex::Time*>(row[i].ptr) =
            c.is_null ? timex::Time{} : from_mysql_time(c.time, local);
        break;
    }
  }
}

// A client error means the connection is gone, and some server errors that the server cannot
// serve it (see retires_connection): either way it is closed as it comes back.
void retire_if_unable(Pool::Lease& lease, unsigned num) {
  if (!retires_connection(num)) return;
  if (is_client_error(num)) {
    lease.mark_broken();
  } else {
    lease.mark_unable();
  }
}

// The failure of the statement's last call (see retire_if_unable).
void fail(Outcome& out, MYSQL_STMT* stmt, Pool::Lease& lease) {
  const unsigned num = mysql_stmt_errno(stmt);
  out.status = Status::failure(error_text(num, mysql_stmt_error(stmt)));
  retire_if_unable(lease, num);
}

// Closes the connection of a statement that is to run again elsewhere (its statements go with
// it); counted as a failed connection. The statement then waits the pool's retry delay, holding
// no connection and no place at the running limit: a balancer in front of several servers sends
// a new connection to the one with the fewest, which is the failing one, whose connections were
// just closed, until its health check has taken it out.
void retire(Pool& pool, Pool::Lease& lease, Waiter& w) {
  pool.count_error();
  lease.mark_unable();
  lease.reset();
  const std::chrono::nanoseconds delay = pool.retry_delay();
  if (delay.count() <= 0) return;
  // Nobody is handed the wakeup: the park ends at its deadline.
  (void)w.wakeup();
  (void)w.park_until(std::chrono::steady_clock::now() + delay);
}

// The server's refusal of one more prepared statement (max_prepared_stmt_count): it counts the
// statements of every connection, of every copy of the service.
constexpr unsigned kTooManyStatements = 1461;

// Closes the statements a connection no longer keeps.
void close_all(Waiter& w, const std::vector<MYSQL_STMT*>& stmts) {
  for (MYSQL_STMT* st : stmts) PreparedStatement(st, CloseStatement{&w});
}

// Takes a connection and finds s prepared on it, or prepares it there and keeps it; replaces
// connections the server has closed. On success stmt and lease are set (the statement kept by the
// connection); otherwise out.status is a failure. `cached` tells whether the statement was
// prepared before.
void prepare(Pool& pool, Waiter& w, const Statement& s, Outcome& out, Pool::Lease& lease,
             MYSQL_STMT*& stmt, bool& cached, int& attempt) {
  for (; attempt < 3; ++attempt) {
    lease.reset();  // a connection given up on goes back before another is taken
    phases::stamp(w.phases, phases::Pool);
    lease = pool.acquire(attempt == 2 ? Pool::Take::AlwaysNew : Pool::Take::CachedOrNew, w);
    phases::stamp(w.phases, phases::Leased);
    if (lease.stale()) continue;
    if (!lease) {
      out.status = Status::failure(lease.error());
      return;
    }
    StatementCache& kept = lease.statements();
    // Fewer than this connection keeps may be allowed by now.
    if (kept.size() > pool.statements_kept()) close_all(w, kept.trim(pool.statements_kept()));
    stmt = kept.find(s.sql);
    cached = stmt != nullptr;
    if (cached) return;
    MYSQL* conn = lease.get();
    PreparedStatement fresh(mysql_stmt_init(conn), CloseStatement{&w});
    if (fresh == nullptr) {
      out.status = Status::failure(error_text(mysql_errno(conn), mysql_error(conn)));
      return;
    }
    int rc = stmt_prepare(pool.gate(), w, fresh.get(), s.sql);
    if (rc > 0 && mysql_stmt_errno(fresh.get()) == kTooManyStatements) {
      // The server holds as many prepared statements as it allows: every connection of the
      // pool keeps fewer from now on, and this one's make room at once.
      pool.keep_fewer_statements();
      if (kept.size() > 0) {
        close_all(w, kept.trim(0));
        rc = stmt_prepare(pool.gate(), w, fresh.get(), s.sql);
      }
    }
    if (rc == kGaveUp) {
      out.status = Status::failure(pool.gate().gave_up_text());
      return;
    }
    if (rc == 0) {
      close_all(w, kept.trim(pool.statements_kept() - 1));
      // Kept before it is let go: a keep without memory leaves it to be closed here.
      kept.keep(s.sql, fresh.get());
      stmt = fresh.release();
      return;
    }
    const unsigned num = mysql_stmt_errno(fresh.get());
    // A reused connection that went away before the statement reached the server: nothing ran,
    // so another connection may take it.
    if (lease.reused() && connection_gone(num) && attempt < 2) {
      fresh.reset();
      lease.mark_broken();
      lease.reset();
      continue;
    }
    // A server that cannot serve the connection refused the prepare: nothing ran, so any
    // statement may go to a new connection.
    if (attempt < 2 && !is_client_error(num) && retires_connection(num)) {
      fresh.reset();
      retire(pool, lease, w);
      attempt = 1;  // and ++attempt: the last attempt, on a new connection
      continue;
    }
    fail(out, fresh.get(), lease);
    return;
  }
  out.status = Status::failure("bad connection");
}

// The server asks for a statement to be prepared again (the tables it reads have changed).
constexpr unsigned kPrepareAgain = 1615;

enum class Ran { Done, Again };

// Whether a statement that failed on a reused connection may run again on another one: the
// connection went away under it, and a read may run twice, a change only if it never left.
bool run_elsewhere(const Statement& s, unsigned num, const Pool::Lease& lease, int attempt) {
  if (!lease.reused() || attempt >= 2) return false;
  if (num == CR_SERVER_GONE_ERROR) return true;
  return num == CR_SERVER_LOST && s.call != Call::Exec;
}

// Executes stmt. A kept statement the connection lost, or the server asks to prepare again, is
// dropped (the connection too, if it went away), and so is the connection of a statement the
// server could not serve that may run again; Again says to start over.
Ran execute(Pool& pool, Waiter& w, MYSQL_STMT*& stmt, const Statement& s, bool local, bool cached,
            int& attempt, Outcome& out, Pool::Lease& lease) {
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != s.args.size()) {
    out.status = Status::failure("sql: expected " + std::to_string(expected) + " arguments, got " +
                                 std::to_string(s.args.size()));
    return Ran::Done;
  }
  Scratch& scratch = w.scratch();
  bind_params(scratch, s.args, local);
  Gate& gate = pool.gate();
  const int rc =
      mysql_stmt_bind_param(stmt, scratch.params.data()) != 0 ? 1 : stmt_execute(gate, w, stmt);
  if (rc == kGaveUp) {
    // Never sent: the statement stays kept for the next time, as it was.
    out.status = Status::failure(gate.gave_up_text());
    stmt = nullptr;
    return Ran::Done;
  }
  if (rc != 0) {
    const unsigned num = mysql_stmt_errno(stmt);
    if (cached && run_elsewhere(s, num, lease, attempt)) {
      ++attempt;
      stmt = nullptr;
      lease.mark_broken();
      lease.reset();  // its statements go with it
      return Ran::Again;
    }
    if (cached && num == kPrepareAgain) {
      PreparedStatement dropped(lease.statements().forget(std::exchange(stmt, nullptr)),
                                CloseStatement{&w});
      return Ran::Again;
    }
    // The server cannot serve this connection: a read, or a change it refused before running
    // it, goes to a new connection (through HAProxy perhaps to another node), once.
    if (attempt < 2 && runs_again_on_new_connection(s.call, num)) {
      attempt = 2;  // the last attempt, on a new connection
      stmt = nullptr;
      retire(pool, lease, w);
      return Ran::Again;
    }
    fail(out, stmt, lease);
    return Ran::Done;
  }
  out.affected = mysql_stmt_affected_rows(stmt);
  out.insert_id = mysql_stmt_insert_id(stmt);
  return Ran::Done;
}

// Rows are read as they arrive (not buffered whole), so a failure can come after some rows. The
// result is read to its end, so that the statement can run again; false if it may not.
bool read_rows(Waiter& w, MYSQL_STMT* stmt, const Statement& s, bool local, RowSink on_row,
               Outcome& out, Pool::Lease& lease) {
  const unsigned field_count = mysql_stmt_field_count(stmt);
  if (field_count == 0) return true;
  Scratch& scratch = w.scratch();
  bind_results(scratch, s.row, field_count);
  if (mysql_stmt_bind_result(stmt, scratch.results.data()) != 0) {
    fail(out, stmt, lease);
    return false;
  }
  bool wanted = true;  // a row is still wanted (a read of one row wants only the first)
  for (;;) {
    const int rc = stmt_fetch(w, stmt);
    if (rc == MYSQL_NO_DATA) return true;
    if (!wanted && (rc == 0 || rc == MYSQL_DATA_TRUNCATED)) continue;
    if (rc == MYSQL_DATA_TRUNCATED) {
      if (const unsigned num = fetch_truncated(scratch, stmt, s.row); num != 0) {
        out.status = Status::failure(error_text(num, mysql_stmt_error(stmt)));
        out.rows_failed = true;
        retire_if_unable(lease, num);
        return false;
      }
    } else if (rc != 0) {
      if (!wanted) {
        // What the one row was read from ended badly: the row stands, the statement goes.
        retire_if_unable(lease, mysql_stmt_errno(stmt));
        return false;
      }
      fail(out, stmt, lease);
      out.rows_failed = true;
      return false;
    }
    store_row(scratch, s.row, local);
    ++out.rows;
    if (on_row.fn != nullptr) on_row.fn(on_row.ctx);
    if (s.call == Call::QueryRow) wanted = false;
    if (out.rows % kRowsPerTurn == 0) w.pause();
  }
}

// A very long text grew a buffer of the waiter: give the memory back rather than keep it.
struct TrimScratch {
  explicit TrimScratch(Scratch& s) : scratch(s) {}
  TrimScratch(const TrimScratch&) = delete;
  TrimScratch& operator=(const TrimScratch&) = delete;
  Scratch& scratch;
  ~TrimScratch() {
    for (Column& c : scratch.columns) {
      if (c.text.size() > kKeptTextBuffer) std::string().swap(c.text);
    }
  }
};

}  // namespace

bool retires_connection(unsigned num) {
  if (is_client_error(num)) return true;
  switch (num) {
    case kNotReady:
    case kShutdown:
    case kLockWaitTimeout:
    case kReadOnly:
    case kKilled:
      return true;
    default:
      return false;
  }
}

bool runs_again_on_new_connection(Call call, unsigned num) {
  if (is_client_error(num)) return false;
  if (call != Call::Exec) return retires_connection(num);
  return num == kNotReady || num == kReadOnly;
}

void CloseStatement::operator()(MYSQL_STMT* stmt) const noexcept {
  // Without its connection (closed under it) a statement is only freed.
  if (!waiter->nonblocking() || stmt->mysql == nullptr) {
    mysql_stmt_close(stmt);
    return;
  }
  without_blocking<my_bool>(
      *waiter, stmt->mysql, [&](my_bool* r) { return mysql_stmt_close_start(r, stmt); },
      [&](my_bool* r, int st) { return mysql_stmt_close_cont(r, stmt, st); });
}

Outcome run(Pool& pool, std::string_view alias, const Statement& s, Waiter& w, RowSink on_row) {
  const auto start = std::chrono::steady_clock::now();
  const bool local = pool.dsn().local_time;
  Outcome out;
  const TrimScratch trim{w.scratch()};
  Pool::Lease lease;
  MYSQL_STMT* stmt = nullptr;  // kept by the lease's connection

  for (int attempt = 0;;) {
    out = Outcome{};
    bool cached = false;
    prepare(pool, w, s, out, lease, stmt, cached, attempt);
    if (out.status.failed()) break;
    if (execute(pool, w, stmt, s, local, cached, attempt, out, lease) == Ran::Done) break;
  }
  // A statement that ran holds its connection in the middle of its result until the rows are
  // read: whatever throws before that (an echo or a row without memory, a row sink) leaves the
  // connection unusable, and it goes.
  struct HalfRead {
    HalfRead(Pool::Lease& l, bool done) : lease(l), read(done) {}
    HalfRead(const HalfRead&) = delete;
    HalfRead& operator=(const HalfRead&) = delete;
    Pool::Lease& lease;
    bool read = false;
    ~HalfRead() {
      if (!read) lease.mark_broken();
    }
  } half{lease, out.status.failed()};
  if (s.echo) {
    const auto duration = std::chrono::steady_clock::now() - start;
    // A read of one row shows its failures in the operation's own line, not here.
    const bool ok = s.call == Call::QueryRow || out.status.ok();
    echo(alias, ok, s.call, duration, s.sql, s.args,
         ok ? std::string_view{} : out.status.message());
  }
  bool reusable = out.status.ok();
  if (reusable) reusable = read_rows(w, stmt, s, local, on_row, out, lease);
  half.read = true;
  if (out.status.failed()) pool.count_error();
  // A statement that failed is in a state not worth finding out: it is closed, and prepared
  // afresh next time. A connection marked broken takes its statements with it.
  if (!reusable && stmt != nullptr && lease && !lease.broken()) {
    PreparedStatement dropped(lease.statements().forget(stmt), CloseStatement{&w});
  }
  return out;
}

}  // namespace framework::orm
