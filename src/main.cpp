// device-registry: start-up stages in order, then serving until the listener fails.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "Nats/Nats.hpp"
#include "app/admin.hpp"
#include "app/database.hpp"
#include "app/shutdown.hpp"
#include "conf/conf.hpp"
#include "framework/log/console.hpp"
#include "framework/log/stop.hpp"
#include "framework/orm/fiber.hpp"
#include "framework/web/cpus.hpp"
#include "framework/web/heap_trimmer.hpp"
#include "framework/web/server.hpp"
#include "lib/Nats.hpp"
#include "models/Device/models.hpp"
#include "routers/router.hpp"

namespace {

// Connections the listener takes at most: the open-file limit less what the service needs
// beside them (database and NATS connections, each I/O thread's reactor, the console), so that
// a flood of clients cannot take the descriptors that serving them needs.
std::size_t connection_limit(std::size_t open_files, unsigned threads, int64_t pool) {
  if (open_files == 0 || open_files == std::numeric_limits<std::size_t>::max()) return 0;
  const std::size_t database =
      pool > 0 ? static_cast<std::size_t>(std::min<int64_t>(pool, 4096)) : 256;
  const std::size_t reserve = 64 + 4 * static_cast<std::size_t>(threads) + database;
  return open_files > 2 * reserve ? open_files - reserve : open_files / 2;
}

std::chrono::seconds seconds_or_none(int64_t value) {
  return std::chrono::seconds(value > 0 ? value : 0);
}

}  // namespace

int main(int /*argc*/, char** argv) {
  namespace log = framework::log;
  // Before anything opens a descriptor: a closed 0, 1 or 2 would be taken by the first socket,
  // and console lines would go into it.
  log::open_standard_descriptors();
  // Before any thread starts: SIGTERM and SIGINT go to the shutdown watcher alone.
  app::block_stop_signals();
  app::Shutdown shutdown;
  // As many connections as the system allows this process.
  const std::size_t open_files = framework::web::raise_open_file_limit();
  // 1 and 2: the settings file and the settings.
  framework::Result<conf::Settings> read = conf::Init(argv[0]);
  if (read.failed()) log::stop(read.message());
  const conf::Settings settings = std::move(read).value();
  // 3: the shared NATS connection.
  Nats::Init(settings);
  // 4: the record types, ControlGroup then Device.
  models::RegisterModels();
  // 5: the eight routes; their long lists have the heap's free memory given back.
  framework::web::HeapTrimmer trimmer;
  framework::web::Router router;
  routers::Init(router, trimmer);
  // 6: the database alias `default` and the schema synchronisation.
  app::InitDatabase(settings);

  // 7: listener settings.
  framework::web::ServerOptions options;
  options.server_name = settings.AppName + "_" + std::to_string(settings.HTTPPort);
  options.app_name = options.server_name;
  options.port = settings.HTTPPort;
  // One I/O thread per CPU the process may use (its CPU set, and its control group's quota):
  // more threads than CPUs only add wake-ups and hand-offs.
  options.threads = framework::web::usable_cpus();
  options.read_header_timeout = seconds_or_none(settings.ReadHeaderTimeout);
  options.io_timeout = seconds_or_none(settings.IOTimeout);
  options.idle_timeout = seconds_or_none(settings.IdleTimeout);
  options.max_connections =
      connection_limit(open_files, options.threads, settings.MysqlServer_MaxOpenConnections);
  // Statements run in fibers on the I/O thread of their request.
  options.io_thread = [](asio::io_context& ctx) {
    framework::orm::FiberHost fibers(ctx);
    framework::web::run_io_context(ctx);
  };
  // Off unless `adminport` is set: counts the answers and checks readiness.
  app::Admin admin(options, router, settings);
  log::write_err(std::to_string(settings.HTTPPort) + "\n");

  // 8: serve until the listener fails.
  std::string address;  // empty for port 0: the listener then takes the standard port 80
  if (settings.HTTPPort != 0) address.append(":").append(std::to_string(settings.HTTPPort));
  log::entry(log::Level::Informational, "http server Running on http://" + address);
  // The server is never destroyed: the process ends right after the listener fails, and
  // connections (and the replies they await) may still be in flight until then.
  framework::web::Server server(options, router);
  admin.start(server);
  shutdown.serving(
      {server, lib::Nats, seconds_or_none(settings.DrainTimeout), [&admin] { admin.draining(); }});
  const framework::Status served = server.serve();

  // 9: the listener could not be opened or failed.
  log::entry(log::Level::Critical, log::with_args("ListenAndServe: ", served.message()));
  // The console lines still queued go out first (for a while, should nobody read them); then
  // a pause of 100 µs before exit status 0, as this service has always ended.
  log::flush(log::kLastFlush);
  usleep(100);
  _exit(0);
}
