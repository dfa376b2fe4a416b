#include "framework/orm/statement.hpp"

#include <errmsg.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "framework/orm/echo.hpp"
#include "framework/orm/fiber.hpp"

namespace framework::orm {
namespace {

// Binding buffers, one set per thread (per fiber for statements in fibers, which share their
// thread) and reused, so that a statement allocates nothing of its own once a few have run.
struct Column {
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
  long long integer = 0;
  MYSQL_TIME time{};
  std::string text;
};

struct Scratch {
  std::vector<MYSQL_BIND> params;
  std::vector<MYSQL_TIME> param_times;
  std::vector<unsigned long> param_lengths;
  std::vector<MYSQL_BIND> results;
  std::vector<Column> columns;
};

Scratch& scratch() {
  if (std::shared_ptr<void>* slot = fiber_slot()) {
    if (*slot == nullptr) *slot = std::make_shared<Scratch>();
    return *static_cast<Scratch*>(slot->get());
  }
  thread_local Scratch own;
  return own;
}

// The client's calls that talk to the server: in a fiber through the non-blocking variants,
// which give the socket waits to the fiber's thread; elsewhere the plain blocking calls.
template <class T, class Start, class Cont>
T without_blocking(MYSQL* conn, Start start, Cont cont) {
  T ret{};
  int status = start(&ret);
  while (status != 0) status = cont(&ret, wait_socket(conn, status));
  return ret;
}

int stmt_prepare(MYSQL* conn, MYSQL_STMT* stmt, std::string_view sql) {
  if (!in_fiber()) return mysql_stmt_prepare(stmt, sql.data(), sql.size());
  return without_blocking<int>(
      conn, [&](int* r) { return mysql_stmt_prepare_start(r, stmt, sql.data(), sql.size()); },
      [&](int* r, int st) { return mysql_stmt_prepare_cont(r, stmt, st); });
}

int stmt_execute(MYSQL* conn, MYSQL_STMT* stmt) {
  if (!in_fiber()) return mysql_stmt_execute(stmt);
  return without_blocking<int>(
      conn, [&](int* r) { return mysql_stmt_execute_start(r, stmt); },
      [&](int* r, int st) { return mysql_stmt_execute_cont(r, stmt, st); });
}

int stmt_fetch(MYSQL* conn, MYSQL_STMT* stmt) {
  if (!in_fiber()) return mysql_stmt_fetch(stmt);
  return without_blocking<int>(
      conn, [&](int* r) { return mysql_stmt_fetch_start(r, stmt); },
      [&](int* r, int st) { return mysql_stmt_fetch_cont(r, stmt, st); });
}

void stmt_close(MYSQL* conn, MYSQL_STMT* stmt) {
  if (!in_fiber()) {
    mysql_stmt_close(stmt);
    return;
  }
  without_blocking<my_bool>(
      conn, [&](my_bool* r) { return mysql_stmt_close_start(r, stmt); },
      [&](my_bool* r, int st) { return mysql_stmt_close_cont(r, stmt, st); });
}

// The largest text buffer a thread keeps between statements.
constexpr std::size_t kKeptTextBuffer = 1 << 20;

// Where an empty text argument points: the library takes a null buffer for a missing value.
char empty_text[1] = {0};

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

void bind_params(std::span<const Arg> args, bool local) {
  Scratch& s = scratch();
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
        b.buffer = a.text.empty() ? empty_text : const_cast<char*>(a.text.data());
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

void bind_results(std::span<const Target> row, unsigned field_count) {
  Scratch& s = scratch();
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
unsigned fetch_truncated(MYSQL_STMT* stmt, std::span<const Target> row) {
  Scratch& s = scratch();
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

void store_row(std::span<const Target> row, bool local) {
  Scratch& s = scratch();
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

void fail(Outcome& out, MYSQL_STMT* stmt, bool& broken) {
  const unsigned num = mysql_stmt_errno(stmt);
  out.error = error_text(num, mysql_stmt_error(stmt));
  broken = broken || is_client_error(num);
}

// Takes a connection and prepares s on it, replacing connections the server has closed.
// On success stmt and conn are set; otherwise out.error is.
void prepare(Pool& pool, const Statement& s, Outcome& out, MYSQL*& conn, MYSQL_STMT*& stmt,
             bool& broken) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Pool::Lease lease =
        pool.acquire(attempt == 2 ? Pool::Take::AlwaysNew : Pool::Take::CachedOrNew);
    if (lease.stale) continue;
    if (lease.conn == nullptr) {
      out.error = std::move(lease.error);
      return;
    }
    conn = lease.conn;
    stmt = mysql_stmt_init(conn);
    if (stmt == nullptr) {
      out.error = error_text(mysql_errno(conn), mysql_error(conn));
      return;
    }
    if (stmt_prepare(conn, stmt, s.sql) == 0) return;
    const unsigned num = mysql_stmt_errno(stmt);
    // A reused connection that went away before the statement reached the server: nothing ran,
    // so another connection may take it.
    if (lease.reused && connection_gone(num) && attempt < 2) {
      stmt_close(conn, stmt);
      stmt = nullptr;
      pool.release(conn, true);
      conn = nullptr;
      continue;
    }
    fail(out, stmt, broken);
    return;
  }
  out.error = "bad connection";
}

void execute(MYSQL* conn, MYSQL_STMT* stmt, const Statement& s, bool local, Outcome& out,
             bool& broken) {
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != s.args.size()) {
    out.error = "sql: expected " + std::to_string(expected) + " arguments, got " +
                std::to_string(s.args.size());
    return;
  }
  bind_params(s.args, local);
  if (mysql_stmt_bind_param(stmt, scratch().params.data()) != 0 || stmt_execute(conn, stmt) != 0) {
    fail(out, stmt, broken);
    return;
  }
  out.affected = mysql_stmt_affected_rows(stmt);
  out.insert_id = mysql_stmt_insert_id(stmt);
}

// Rows are read as they arrive (not buffered whole), so a failure can come after some rows.
void read_rows(MYSQL* conn, MYSQL_STMT* stmt, const Statement& s, bool local, RowSink on_row,
               Outcome& out, bool& broken) {
  const unsigned field_count = mysql_stmt_field_count(stmt);
  if (field_count == 0) return;
  bind_results(s.row, field_count);
  if (mysql_stmt_bind_result(stmt, scratch().results.data()) != 0) {
    fail(out, stmt, broken);
    return;
  }
  for (;;) {
    const int rc = stmt_fetch(conn, stmt);
    if (rc == MYSQL_NO_DATA) return;
    if (rc == MYSQL_DATA_TRUNCATED) {
      if (const unsigned num = fetch_truncated(stmt, s.row); num != 0) {
        out.error = error_text(num, mysql_stmt_error(stmt));
        out.rows_failed = true;
        broken = broken || is_client_error(num);
        return;
      }
    } else if (rc != 0) {
      fail(out, stmt, broken);
      out.rows_failed = true;
      return;
    }
    store_row(s.row, local);
    ++out.rows;
    if (on_row.fn != nullptr) on_row.fn(on_row.ctx);
    if (s.call == Call::QueryRow) return;
  }
}

}  // namespace

Outcome run(Pool& pool, std::string_view alias, const Statement& s, RowSink on_row) {
  const auto start = std::chrono::steady_clock::now();
  const bool local = pool.dsn().local_time;
  Outcome out;
  MYSQL* conn = nullptr;
  MYSQL_STMT* stmt = nullptr;
  bool broken = false;  // the connection is gone: close it instead of keeping it

  prepare(pool, s, out, conn, stmt, broken);
  if (!out.error) execute(conn, stmt, s, local, out, broken);
  if (s.echo) {
    const auto duration = std::chrono::steady_clock::now() - start;
    // A read of one row shows its failures in the operation's own line, not here.
    const bool ok = s.call == Call::QueryRow || !out.error;
    echo(alias, ok, s.call, duration, s.sql, s.args, ok ? std::string_view{} : *out.error);
  }
  if (!out.error) read_rows(conn, stmt, s, local, on_row, out, broken);

  if (stmt != nullptr) stmt_close(conn, stmt);
  pool.release(conn, broken);
  // A very long text grew a buffer of this thread: give the memory back rather than keep it.
  for (Column& c : scratch().columns) {
    if (c.text.size() > kKeptTextBuffer) std::string().swap(c.text);
  }
  return out;
}

}  // namespace framework::orm
