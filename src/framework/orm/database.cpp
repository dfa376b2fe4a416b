#include "framework/orm/database.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include "framework/log/console.hpp"
#include "framework/orm/schema.hpp"

namespace framework::orm {
namespace {

// The registry of database aliases is the process's own (see the README's table of process-wide
// state): the records' storage operations find theirs by name.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
std::mutex aliases_mutex;
std::deque<Alias> aliases;
std::atomic<Alias*> default_one{nullptr};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

bool register_data_base(std::string_view alias, std::string_view dsn_text, int64_t max_idle,
                        int64_t max_open, const Tls& tls, int64_t max_running,
                        int64_t max_queue_wait_ms) {
  const std::string name(alias);
  if (find_alias(name) != nullptr) {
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
      const std::string reason = error_text(mysql_errno(lease.get()), mysql_error(lease.get()));
      lease.mark_broken();
      lease.reset();
      log::orm_line(log::Level::Error, "register db Ping `" + name + "`, " + reason);
      return false;
    }
  }

  std::string engine = default_engine(*pool, name);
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

}  // namespace framework::orm
