#include "framework/orm/database.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "framework/log/console.hpp"
#include "framework/log/stop.hpp"
#include "framework/orm/registry.hpp"
#include "framework/orm/statement.hpp"

namespace framework::orm {
namespace {

std::mutex aliases_mutex;
std::deque<Alias> aliases;
std::atomic<Alias*> default_one{nullptr};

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

std::string engine_of(Pool& pool, std::string_view alias) {
  std::string engine, transactions;
  const Target row[] = {&engine, &transactions};
  Statement s;
  s.call = Call::QueryRow;
  s.sql = kEngineQuery;
  s.row = row;
  s.echo = false;
  Outcome o = run(pool, alias, s, blocking_waiter());
  if (o.status.failed() || o.rows == 0 || engine.empty()) return "INNODB";
  return engine;
}

// The texts of the first column of every row, or none when the statement fails.
std::optional<std::vector<std::string>> first_column(Pool& pool, std::string_view alias,
                                                     std::string_view sql) {
  std::vector<std::string> values;
  std::string value;
  const Target row[] = {&value};
  auto keep = [&] { values.push_back(value); };
  Statement s;
  s.call = Call::Query;
  s.sql = sql;
  s.row = row;
  s.echo = false;
  if (run(pool, alias, s, blocking_waiter(), RowSink::of(keep)).status.failed())
    return std::nullopt;
  return values;
}

bool exec_silently(Pool& pool, std::string_view alias, std::string_view sql) {
  Statement s;
  s.sql = sql;
  s.echo = false;
  return run(pool, alias, s, blocking_waiter()).status.ok();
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

bool create_index(Pool& pool, const Alias& a, const ModelInfo& m, const FieldInfo& f) {
  const std::string statement = index_statement(m, f);
  const bool ok = exec_silently(pool, a.name, statement);
  write_indented(statement);
  return ok;
}

// Each step gives false when a statement failed: the synchronisation ends there.
bool create_table(Alias& a, const ModelInfo& m) {
  log::line_out("create table `" + m.table + "` ");
  const std::string create = create_statement(m, a.engine);
  const bool ok = exec_silently(*a.pool, a.name, create);
  write_indented(create);
  if (!ok) return false;
  for (const FieldInfo& f : m.fields) {
    if ((f.flags & kIndexed) && !create_index(*a.pool, a, m, f)) return false;
  }
  log::line_out("");
  return true;
}

bool complete_table(Alias& a, const ModelInfo& m) {
  log::line_out("table `" + m.table + "` already exists, skip");
  const std::string columns_query = std::string(kColumnsQuery) + "'" + m.table + "'";
  std::optional<std::vector<std::string>> columns = first_column(*a.pool, a.name, columns_query);
  if (!columns) return false;
  for (const FieldInfo& f : m.fields) {
    if (contains(*columns, f.column)) continue;
    log::line_out("add column `" + m.qualified + "." + f.name + "` for table `" + m.table + "`");
    const std::string add = add_column_statement(m, f);
    const bool ok = exec_silently(*a.pool, a.name, add);
    write_indented(add);
    if (!ok) return false;
  }
  for (const FieldInfo& f : m.fields) {
    if (!(f.flags & kIndexed)) continue;
    int64_t count = 0;
    const Arg args[] = {std::string_view(m.table), std::string_view(f.index)};
    const Target row[] = {&count};
    Statement s;
    s.call = Call::QueryRow;
    s.sql = kIndexQuery;
    s.args = args;
    s.row = row;
    s.echo = false;
    Outcome o = run(*a.pool, a.name, s, blocking_waiter());
    if (o.status.ok() && o.rows > 0 && count > 0) continue;
    log::line_out("create index `" + f.index + "` for table `" + m.table + "`");
    if (!create_index(*a.pool, a, m, f)) return false;
  }
  return true;
}

}  // namespace

bool register_data_base(std::string_view alias, std::string_view dsn_text, int64_t max_idle,
                        int64_t max_open, const Tls& tls, int64_t max_running,
                        int64_t max_queue_wait_ms) {
  const std::string name(alias);
  if (find_alias(name) != nullptr) {
    log::orm_line("register db `" + name + "`, DataBase alias name `" + name +
                  "` already registered, cannot reuse");
    return false;
  }
  Dsn dsn;
  if (Status read = parse_dsn(dsn_text, dsn); read.failed()) {
    log::orm_line("register db `" + name + "`, " + read.message());
    return false;
  }
  if (Status files = check_tls_files(tls); files.failed()) {
    log::orm_line("register db `" + name + "`, " + files.message());
    return false;
  }
  auto pool = std::make_unique<Pool>(
      std::move(dsn), pool_limits(max_idle, max_open, max_running, max_queue_wait_ms), tls);

  {
    Pool::Lease lease = pool->acquire(Pool::Take::AlwaysNew, blocking_waiter());
    if (!lease) {
      log::orm_line("register db Ping `" + name + "`, " + lease.error());
      return false;
    }
    if (mysql_ping(lease.get()) != 0) {
      const std::string reason = error_text(mysql_errno(lease.get()), mysql_error(lease.get()));
      lease.mark_broken();
      lease.reset();
      log::orm_line("register db Ping `" + name + "`, " + reason);
      return false;
    }
  }

  std::string engine = engine_of(*pool, name);
  std::lock_guard lock(aliases_mutex);
  Alias& a = aliases.emplace_back();
  a.name = name;
  a.pool = std::move(pool);
  a.engine = std::move(engine);
  if (name == "default") default_one.store(&a, std::memory_order_release);
  return true;
}

Alias* find_alias(std::string_view name) {
  std::lock_guard lock(aliases_mutex);
  for (Alias& a : aliases) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

Alias* default_alias() {
  return default_one.load(std::memory_order_acquire);
}

void run_syncdb(std::string_view name) {
  Alias* a = find_alias(name);
  if (a == nullptr) {
    log::line_out("must have one register DataBase alias named `" + std::string(name) + "`");
    log::write_err(log::stack_trace());
    log::stop("unknown DataBase alias name " + std::string(name));
  }
  std::optional<std::vector<std::string>> tables = first_column(*a->pool, a->name, kTablesQuery);
  if (!tables) return;
  for (const ModelInfo& m : models()) {
    const bool ok = contains(*tables, m.table) ? complete_table(*a, m) : create_table(*a, m);
    if (!ok) return;
  }
}

}  // namespace framework::orm
