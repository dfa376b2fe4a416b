#include "app/database.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "conf/conf.hpp"
#include "framework/orm/database.hpp"
#include "framework/orm/dsn.hpp"
#include "framework/orm/storage_threads.hpp"

namespace app {

namespace orm = framework::orm;

namespace {
// With no open limit, the most statements that run at once.
constexpr std::size_t kStorageThreadsWithoutLimit = 64;
// An open limit above this is as good as none for the threads of one process.
constexpr int64_t kMostStorageThreads = 1024;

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

void InitDatabase(const conf::Settings& settings) {
  orm::Tls tls;
  tls.mode = mode_of(settings.MysqlServer_TLS);
  tls.ca = settings.MysqlServer_CA;
  tls.cert = settings.MysqlServer_Cert;
  tls.key = settings.MysqlServer_Key;
  const std::string dsn =
      orm::build_dsn(settings.MysqlServer_Username, settings.MysqlServer_Password,
                     settings.MysqlServer_UrlPort, settings.MysqlServer_Database);
  // A failure has been written; the synchronisation below then stops the process.
  (void)orm::register_data_base("default", dsn, settings.MysqlServer_MaxIdleConnections,
                                settings.MysqlServer_MaxOpenConnections, tls,
                                settings.MysqlServer_MaxRunningStatements,
                                settings.MysqlServer_MaxQueueWait);
  // At most as many threads as connections may be open, so that the threads are never the
  // limit; each is started when work finds the others busy.
  const int64_t open = settings.MysqlServer_MaxOpenConnections;
  orm::set_storage_thread_limit(open > 0
                                    ? static_cast<std::size_t>(std::min(open, kMostStorageThreads))
                                    : kStorageThreadsWithoutLimit);
  orm::run_syncdb("default");
}

}  // namespace app
