/*
 * Brings an alias from empty to open. What can be judged without a server comes first, then a pool
 * is built and proved by one live connection, and only then are the alias's fields set. Each
 * failure logs one line and returns before that point, so the same alias can be tried again.
 */
#include "framework/orm/database.hpp"

#include "framework/log/console.hpp"
#include "framework/orm/schema.hpp"

namespace framework::orm {

bool open_alias(Alias& alias, std::string_view name_text, std::string_view dsn_text,
                int64_t max_idle, int64_t max_open, const Tls& tls, int64_t max_running,
                int64_t max_queue_wait_ms) {
  const std::string name(name_text);
  if (alias.pool != nullptr) {
    log::orm_line(log::Level::Error, "register db `" + name + "`, DataBase alias name `" + name +
                                         "` already registered, cannot reuse");
    return false;
  }
  Dsn dsn;
  if (Status read = parse_dsn(dsn_text, dsn); read.failed()) {
    log::orm_line(log::Level::Error, "register db `" + name + "`, " + read.message());
    return false;
  }
  if (Status files = check_tls_files(tls); files.failed()) {
    log::orm_line(log::Level::Error, "register db `" + name + "`, " + files.message());
    return false;
  }
  auto pool = std::make_unique<Pool>(
      std::move(dsn), pool_limits(max_idle, max_open, max_running, max_queue_wait_ms), tls);

  {
    Pool::Lease lease = pool->acquire(Pool::Take::AlwaysNew, blocking_waiter());
    if (!lease) {
      log::orm_line(log::Level::Error, "register db Ping `" + name + "`, " + lease.error());
      return false;
    }
    if (mysql_ping(lease.get()) != 0) {
      // The text is built before the lease is let go, because mysql_error points into memory owned
      // by the connection.
      const std::string reason = error_text(mysql_errno(lease.get()), mysql_error(lease.get()));
      lease.mark_broken();
      lease.reset();
      log::orm_line(log::Level::Error, "register db Ping `" + name + "`, " + reason);
      return false;
    }
  }

  alias.engine = default_engine(*pool, name);
  alias.name = name;
  // Moved in last: default_engine still needs the local pool, and a non-null pool marks the alias
  // as open.
  alias.pool = std::move(pool);
  return true;
}

}  // namespace framework::orm
