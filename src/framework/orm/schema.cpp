#include "framework/orm/schema.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "framework/log/console.hpp"
#include "framework/orm/database.hpp"
#include "framework/orm/registry.hpp"
#include "framework/orm/statement.hpp"

namespace framework::orm {
namespace {

constexpr std::string_view kEngineQuery =
    "SELECT ENGINE, TRANSACTIONS FROM information_schema.engines WHERE SUPPORT = 'DEFAULT'";
constexpr std::string_view kTablesQuery =
    "SELECT table_name FROM information_schema.tables WHERE table_type = 'BASE TABLE' AND "
    "table_schema = DATABASE()";
constexpr std::string_view kColumnsQuery =
    "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE FROM information_schema.columns WHERE "
    "table_schema = DATABASE() AND table_name = ";
constexpr std::string_view kIndexQuery =
    "SELECT count(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
    "table_name = ? AND index_name = ?";

// Every statement of the synchronisation: on the calling thread, which may block, not echoed.
Outcome run_quietly(Pool& pool, std::string_view alias, Call call, std::string_view sql,
                    std::span<const Target> row = {}, std::span<const Arg> args = {},
                    RowSink on_row = {}) {
  const Statement s{.call = call, .sql = sql, .args = args, .row = row, .echo = false};
  return run(pool, alias, s, blocking_waiter(), on_row);
}

// The texts of the first column of every row, or none when the statement fails.
std::optional<std::vector<std::string>> first_column(Pool& pool, std::string_view alias,
                                                     std::string_view sql) {
  std::vector<std::string> values;
  std::string value;
  const Target row[] = {&value};
  auto keep = [&] { values.push_back(value); };
  if (run_quietly(pool, alias, Call::Query, sql, row, {}, RowSink::of(keep)).status.failed()) {
    return std::nullopt;
  }
  return values;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Writes the statement with four spaces before each of its lines.
void write_indented(std::string_view statement) {
  for (;;) {
    const std::size_t nl = statement.find('\n');
    log::line_out("    " + std::string(statement.substr(0, nl)));
    if (nl == std::string_view::npos) return;
    statement.remove_prefix(nl + 1);
  }
}

// Runs a change of the schema, then writes it (also when it failed).
bool change(const Alias& a, const std::string& statement) {
  const bool ok = run_quietly(*a.pool, a.name, Call::Exec, statement).status.ok();
  write_indented(statement);
  return ok;
}

bool index_exists(const Alias& a, const ModelInfo& m, const FieldInfo& f) {
  int64_t count = 0;
  const Arg args[] = {std::string_view(m.table), std::string_view(f.index)};
  const Target row[] = {&count};
  const Outcome o = run_quietly(*a.pool, a.name, Call::QueryRow, kIndexQuery, row, args);
  return o.status.ok() && o.rows > 0 && count > 0;
}

// Each step gives false when a statement failed: the synchronisation ends there.
bool create_table(const Alias& a, const ModelInfo& m) {
  log::line_out("create table `" + m.table + "` ");
  if (!change(a, create_statement(m, a.engine))) return false;
  for (const FieldInfo& f : m.fields) {
    if ((f.flags & kIndexed) && !change(a, index_statement(m, f))) return false;
  }
  log::line_out("");
  return true;
}

bool complete_table(const Alias& a, const ModelInfo& m) {
  log::line_out("table `" + m.table + "` already exists, skip");
  const std::string columns_query = std::string(kColumnsQuery) + "'" + m.table + "'";
  std::optional<std::vector<std::string>> columns = first_column(*a.pool, a.name, columns_query);
  if (!columns) return false;
  for (const FieldInfo& f : m.fields) {
    if (contains(*columns, f.column)) continue;
    log::line_out("add column `" + m.qualified + "." + f.name + "` for table `" + m.table + "`");
    if (!change(a, add_column_statement(m, f))) return false;
  }
  for (const FieldInfo& f : m.fields) {
    if (!(f.flags & kIndexed) || index_exists(a, m, f)) continue;
    log::line_out("create index `" + f.index + "` for table `" + m.table + "`");
    if (!change(a, index_statement(m, f))) return false;
  }
  return true;
}

}  // namespace

std::string default_engine(Pool& pool, std::string_view alias) {
  std::string engine;
  std::string transactions;
  const Target row[] = {&engine, &transactions};
  const Outcome o = run_quietly(pool, alias, Call::QueryRow, kEngineQuery, row);
  if (o.status.failed() || o.rows == 0 || engine.empty()) return "INNODB";
  return engine;
}

void run_syncdb(const Alias& alias, const Registry& records) {
  std::optional<std::vector<std::string>> tables =
      first_column(*alias.pool, alias.name, kTablesQuery);
  if (!tables) return;
  for (const ModelInfo& m : records.models()) {
    const bool ok = contains(*tables, m.table) ? complete_table(alias, m) : create_table(alias, m);
    if (!ok) return;
  }
}

}  // namespace framework::orm
