// One statement on a pooled connection: prepared on the server with its arguments apart (once per
// connection, which keeps it for the next time), executed, its rows read; echoed when asked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/orm/arg.hpp"
#include "framework/orm/pool.hpp"
#include "framework/orm/waiter.hpp"
#include "framework/status.hpp"
#include "framework/timex/time.hpp"

namespace framework::orm {

// Where one result column goes.
struct Target {
  enum class Kind { Int, Text, Time };

  Target() : kind(Kind::Int), ptr(nullptr) {}
  Target(int64_t* p) : kind(Kind::Int), ptr(p) {}
  Target(std::string* p) : kind(Kind::Text), ptr(p) {}
  Target(timex::Time* p) : kind(Kind::Time), ptr(p) {}

  Kind kind;
  void* ptr;
};

// Called after each row has been read into the targets; it must not run statements itself.
struct RowSink {
  void (*fn)(void*) = nullptr;
  void* ctx = nullptr;

  template <class F>
  static RowSink of(F& f) {
    return {[](void* c) { (*static_cast<F*>(c))(); }, &f};
  }
};

struct Statement {
  Call call = Call::Exec;  // QueryRow reads at most one row and always echoes "  OK"
  std::string_view sql;
  std::span<const Arg> args;
  std::span<const Target> row;  // result columns in the order selected
  bool echo = true;
};

struct Outcome {
  Status status;             // a failure of the statement, or of reading its rows
  bool rows_failed = false;  // the failure came while rows were read (echoed "  OK")
  uint64_t affected = 0;     // rows changed, for Exec
  uint64_t insert_id = 0;
  uint64_t rows = 0;
};

// Runs s on a connection of pool, waiting as w does. A pooled connection found closed by the
// server is replaced, and a statement the server could not serve may run once more (see
// runs_again_on_new_connection): at most three attempts, the last on a new connection.
Outcome run(Pool& pool, std::string_view alias, const Statement& s, Waiter& w, RowSink on_row = {});

// Whether the error num of a statement or of reading its rows retires the connection (closed,
// not given back to the pool): a client error (the connection is gone or in an unknown state),
// or a server error that says the server cannot serve this connection now, whatever the
// statement, so that the next statement takes another connection (through HAProxy perhaps to
// another node) instead of meeting the same error at once:
//   1047  WSREP has not yet prepared node for application use (a Galera node outside the
//         primary component, or not yet joined)
//   1053  server shutdown in progress
//   1205  lock wait timeout; on a Galera node also its failed causal wait (wsrep_sync_wait),
//         which a read meets at once on a node whose view of the cluster is stale
//   1290  the server runs with --read-only (the pool never asks for read-only connections)
//   1927  the connection was killed
bool retires_connection(unsigned num);

// Whether a statement that failed with the server error num runs once more, on a new connection,
// before it answers: a read (Query, QueryRow) after any server error that retires its connection
// (a read may run twice); a change (Exec) only after 1047 and 1290, which the server gives before
// it runs the statement (each autocommitted on its own), so it did not run.
bool runs_again_on_new_connection(Call call, unsigned num);

}  // namespace framework::orm
