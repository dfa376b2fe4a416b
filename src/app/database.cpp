#include "app/database.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "conf/conf.hpp"
#include "framework/log/console.hpp"
#include "framework/log/stop.hpp"
#include "framework/orm/database.hpp"
#include "framework/orm/dsn.hpp"
#include "framework/orm/schema.hpp"

namespace app {

namespace orm = framework::orm;

namespace {
// With no open limit, the most statements that run at once.
constexpr std::size_t kStorageThreadsWithoutLimit = 64;
// An open limit above this is as good as none for the threads of one process.
constexpr int64_t kMostStorageThreads = 1024;
// The one database of the service.
constexpr std::string_view kAlias = "default";

orm::Tls::Mode mode_of(conf::MysqlTls mode) {
  switch (mode) {
    case conf::MysqlTls::Off:
      break;
    case conf::MysqlTls::Required:
      return orm::Tls::Mode::Required;
    case conf::MysqlTls::VerifyCa:
      return orm::Tls::Mode::VerifyCa;
    case conf::MysqlTls::VerifyIdentity:
      return orm::Tls::Mode::VerifyIdentity;
  }
  return orm::Tls::Mode::Off;
}

}  // namespace

framework::Status InitDatabase(const conf::Settings& settings, const orm::Registry& records,
                               orm::Alias& alias, orm::StorageThreads& threads) {
  orm::Tls tls;
  tls.mode = mode_of(settings.MysqlServer_TLS);
  tls.ca = settings.MysqlServer_CA;
  tls.cert = settings.MysqlServer_Cert;
  tls.key = settings.MysqlServer_Key;
  tls.names = {.mode = "MysqlServer_TLS",
               .ca = "MysqlServer_CA",
               .cert = "MysqlServer_Cert",
               .key = "MysqlServer_Key",
               .address = "MysqlServer_UrlPort"};
  const std::string dsn =
      orm::build_dsn(settings.MysqlServer_Username, settings.MysqlServer_Password,
                     settings.MysqlServer_UrlPort, settings.MysqlServer_Database);
  const bool opened =
      orm::open_alias(alias, kAlias, dsn, settings.MysqlServer_MaxIdleConnections,
                      settings.MysqlServer_MaxOpenConnections, tls,
                      settings.MysqlServer_MaxRunningStatements, settings.MysqlServer_MaxQueueWait);
  // At most as many threads as connections may be open, so that the threads are never the
  // limit; each is started when work finds the others busy.
  const int64_t open = settings.MysqlServer_MaxOpenConnections;
  threads.set_limit(open > 0 ? static_cast<std::size_t>(std::min(open, kMostStorageThreads))
                             : kStorageThreadsWithoutLimit);
  if (!opened) {
    // The registration has written why; this is what start-up has always said after it.
    framework::log::line_out(
        framework::log::Level::Error,
        "must have one register DataBase alias named `" + std::string(kAlias) + "`");
    framework::log::trace_err();
    return framework::Status::failure("unknown DataBase alias name " + std::string(kAlias));
  }
  alias.pool->gate().set_wait_setting("MysqlServer_MaxQueueWait");
  alias.pool->set_max_lifetime(std::chrono::seconds(settings.MysqlServer_ConnMaxLifetime));
  alias.pool->set_retry_delay(std::chrono::milliseconds(settings.MysqlServer_RetryDelay));
  orm::run_syncdb(alias, records);
  return {};
}

}  // namespace app
