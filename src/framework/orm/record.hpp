// The storage operations of any registered record type R (R::TableName() and R::fields), on the
// alias its Table names. Each sends one statement and writes its echo; the callers write their
// own lines. Only read_by_pk writes into the caller's record, and only on success.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/orm/arg.hpp"
#include "framework/orm/database.hpp"
#include "framework/orm/registry.hpp"
#include "framework/orm/statement.hpp"
#include "framework/timex/time.hpp"

namespace framework::orm {

inline constexpr std::string_view kNoRow = "<QuerySeter> no row found";
inline constexpr std::string_view kMissedPk = "missed pk value";

// Where the operations of one record type run: its registration and the alias of its database,
// both owned elsewhere (by the application) and outliving the Table. Made once, then only read.
struct Table {
  const ModelInfo* model = nullptr;  // null when the record type is not registered
  Alias* alias = nullptr;
};

// The Table of the records of that table in alias.
Table table_of(const Registry& records, Alias& alias, std::string_view table);

namespace detail {

inline constexpr std::size_t kMaxFields = 32;

// The value of every field of r, in declared order.
template <class R>
std::size_t field_args(const R& r, std::array<Arg, kMaxFields>& out) {
  std::size_t n = 0;
  R::fields(r, [&](std::string_view, const auto& member) {
    if (n < kMaxFields) out[n] = Arg(member);
    ++n;
  });
  return n;
}

// Where every column of a full row of r goes, in declared order.
template <class R>
std::size_t field_targets(R& r, std::array<Target, kMaxFields>& out) {
  std::size_t n = 0;
  R::fields(r, [&](std::string_view, auto& member) {
    if (n < kMaxFields) out[n] = Target(&member);
    ++n;
  });
  return n;
}

// Why an operation on t cannot run (a record type not registered, an alias not opened), or
// success.
Status check_table(const Table& t);

// t's own failure, or a failure when a record gives n fields where its model has another number.
Status check_fields(const Table& t, std::size_t n);

// The model and alias of R's table with the values of r's fields, or the reason it cannot run.
template <class R>
struct Prepared {
  const Table& t;
  std::array<Arg, kMaxFields> values;
  std::size_t n = 0;
  Status status;

  Prepared(const Table& table, const R& r)
      : t(table), n(field_args(r, values)), status(check_fields(t, n)) {}
  Outcome run(const Statement& s, Waiter& w) const {
    return orm::run(*t.alias->pool, t.alias->name, s, w);
  }
  const Arg& pk() const { return values[t.model->pk]; }
};

// The update statement and its arguments for the named fields (all fields when none are named).
Status build_update(const ModelInfo& m, const std::vector<std::string>& names,
                    std::span<const Arg> values, std::string& sql, std::vector<Arg>& args);

// The insert statement and its arguments: the primary key only when not 0, zero times of
// fields set on insert replaced by now.
std::string_view build_insert(const ModelInfo& m, std::span<Arg> values, std::span<Arg>& sent);

}  // namespace detail

// A list of t's records by one field's value, ordered by another field, built once.
struct ListQuery {
  Table table;  // its model null when the record type or a field is unknown
  std::string sql;
};
ListQuery list_query(const Table& t, std::string_view filter, std::string_view order);

// Reads the row whose primary key is r's into r. Fails with kMissedPk for a key of 0 (no
// statement), kNoRow when no row has it, else the database error; r is unchanged on failure.
template <class R>
Status read_by_pk(const Table& t, Waiter& w, R& r) {
  const detail::Prepared<R> p(t, r);
  if (p.status.failed()) return p.status;
  if (p.pk().integer == 0) return Status::failure(std::string(kMissedPk));
  R row{};
  std::array<Target, detail::kMaxFields> targets;
  detail::field_targets(row, targets);
  Statement s;
  s.call = Call::QueryRow;
  s.sql = p.t.model->select_by_pk;
  s.args = std::span<const Arg>(&p.pk(), 1);
  s.row = std::span<const Target>(targets.data(), p.n);
  Outcome o = p.run(s, w);
  if (o.status.failed()) return o.status;
  if (o.rows == 0) return Status::failure(std::string(kNoRow));
  r = std::move(row);
  return {};
}

// Inserts r; gives the id the server reports for the new row.
template <class R>
Result<int64_t> insert(const Table& t, Waiter& w, const R& r) {
  detail::Prepared<R> p(t, r);
  if (p.status.failed()) return p.status;
  std::span<Arg> sent;
  Statement s;
  s.sql = detail::build_insert(*p.t.model, std::span<Arg>(p.values.data(), p.n), sent);
  s.args = sent;
  Outcome o = p.run(s, w);
  if (o.status.failed()) return o.status;
  return static_cast<int64_t>(o.insert_id);
}

// Updates the named fields of the row with r's primary key (see build_update); gives the number
// of rows the server reports as changed.
template <class R>
Result<uint64_t> update(const Table& t, Waiter& w, const R& r,
                        const std::vector<std::string>& names) {
  const detail::Prepared<R> p(t, r);
  if (p.status.failed()) return p.status;
  // Built at every call, and the statement's own: statements of one thread overlap in fibers.
  std::string sql;
  std::vector<Arg> args;
  const std::span<const Arg> values(p.values.data(), p.n);
  if (Status built = detail::build_update(*p.t.model, names, values, sql, args); built.failed()) {
    return built;
  }
  Statement s;
  s.sql = sql;
  s.args = args;
  Outcome o = p.run(s, w);
  if (o.status.failed()) return o.status;
  return o.affected;
}

// Deletes the row with r's primary key; gives the number of rows deleted.
template <class R>
Result<uint64_t> remove(const Table& t, Waiter& w, const R& r) {
  const detail::Prepared<R> p(t, r);
  if (p.status.failed()) return p.status;
  Statement s;
  s.sql = p.t.model->delete_by_pk;
  s.args = std::span<const Arg>(&p.pk(), 1);
  Outcome o = p.run(s, w);
  if (o.status.failed()) return o.status;
  return o.affected;
}

// The records whose filter field equals value, in the order of the query; none when the
// statement fails or the connection fails while rows are read.
template <class R>
std::optional<std::vector<R>> list(Waiter& w, const ListQuery& q, int64_t value) {
  if (detail::check_table(q.table).failed()) return std::nullopt;
  std::vector<R> out;
  R row{};
  std::array<Target, detail::kMaxFields> targets;
  const std::size_t n = detail::field_targets(row, targets);
  auto keep = [&] { out.push_back(std::move(row)); };
  const Arg arg(value);
  Statement s;
  s.call = Call::Query;
  s.sql = q.sql;
  s.args = std::span<const Arg>(&arg, 1);
  s.row = std::span<const Target>(targets.data(), n);
  Outcome o = run(*q.table.alias->pool, q.table.alias->name, s, w, RowSink::of(keep));
  if (o.status.failed()) return std::nullopt;
  return out;
}

}  // namespace framework::orm
