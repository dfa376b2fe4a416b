#include "app/database.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "conf/conf.hpp"
#include "framework/orm/database.hpp"
#include "framework/orm/dsn.hpp"
#include "framework/orm/schema.hpp"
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

void InitDatabase() {
  orm::Tls tls;
  tls.mode = mode_of(conf::MysqlServer_TLS);
  tls.ca = conf::MysqlServer_CA;
  tls.cert = conf::MysqlServer_Cert;
  tls.key = conf::MysqlServer_Key;
  const std::string dsn = orm::build_dsn(conf::MysqlServer_Username, conf::MysqlServer_Password,
                                         conf::MysqlServer_UrlPort, conf::MysqlServer_Database);
  // A failure has been written; the synchronisation below then stops the process.
  (void)orm::register_data_base(
      "default", dsn, conf::MysqlServer_MaxIdleConnections, conf::MysqlServer_MaxOpenConnections,
      tls, conf::MysqlServer_MaxRunningStatements, conf::MysqlServer_MaxQueueWait);
  // At most as many threads as connections may be open, so that the threads are never the
  // limit; each is started when work finds the others busy.
  const int64_t open = conf::MysqlServer_MaxOpenConnections;
  orm::set_storage_thread_limit(open > 0
                                    ? static_cast<std::size_t>(std::min(open, kMostStorageThreads))
                                    : kStorageThreadsWithoutLimit);
  orm::run_syncdb("default");
}

}  // namespace app
