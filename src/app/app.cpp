#include "app/app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "Nats/Nats.hpp"
#include "app/database.hpp"
#include "framework/log/console.hpp"
#include "framework/orm/fiber.hpp"
#include "framework/web/cpus.hpp"
#include "models/Device/models.hpp"
#include "routers/router.hpp"

namespace app {
namespace {

namespace log = framework::log;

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

framework::Status App::read_settings(const char* argv0) {
  framework::Result<conf::Settings> read = conf::Init(argv0);
  if (read.failed()) return read.status();
  settings_ = std::move(read).value();
  return {};
}

framework::Status App::connect_nats() {
  return Nats::Init(settings_, nats_);
}

void App::register_models() {
  models::RegisterModels(records_);
}

void App::add_routes() {
  trimmer_.emplace();
  store_.emplace(records_, database_);
  services_.emplace(controllers::Services{account_, *store_, *trimmer_, storage_threads_});
  routers::Init(router_, *services_);
}

framework::Status App::open_database() {
  return InitDatabase(settings_, records_, database_, storage_threads_);
}

void App::prepare_listener(std::size_t open_files) {
  framework::web::ServerOptions& options = options_;
  options.server_name = settings_.AppName + "_" + std::to_string(settings_.HTTPPort);
  options.app_name = options.server_name;
  options.port = settings_.HTTPPort;
  // One I/O thread per CPU the process may use (its CPU set, and its control group's quota):
  // more threads than CPUs only add wake-ups and hand-offs.
  options.threads = framework::web::usable_cpus();
  options.read_header_timeout = seconds_or_none(settings_.ReadHeaderTimeout);
  options.io_timeout = seconds_or_none(settings_.IOTimeout);
  options.idle_timeout = seconds_or_none(settings_.IdleTimeout);
  options.max_connections =
      connection_limit(open_files, options.threads, settings_.MysqlServer_MaxOpenConnections);
  // Off unless `corsorigins` lists origins.
  options.cors = framework::web::CorsOrigins(settings_.CorsOrigins);
  // Statements run in fibers on the I/O thread of their request.
  options.io_thread = [&storage = storage_threads_](asio::io_context& ctx) {
    framework::orm::FiberHost fibers(ctx, storage);
    framework::web::run_io_context(ctx);
  };
  // Off unless `adminport` is set: counts the answers and checks readiness.
  admin_ = std::make_unique<Admin>(options, router_, settings_, account_, database_);
  if (log::json_lines()) {
    if (log::enabled(log::Level::Informational)) {
      log::json_err(log::JsonLine(log::Level::Informational, "http port")
                        .integer("port", settings_.HTTPPort));
    }
  } else {
    log::line_err(log::Level::Informational, std::to_string(settings_.HTTPPort));
  }
}

std::string App::listen_address() const {
  std::string address;  // empty for port 0: the listener then takes the standard port 80
  if (settings_.HTTPPort != 0) address.append(":").append(std::to_string(settings_.HTTPPort));
  return address;
}

framework::Status App::start_serving() {
  server_ = std::make_unique<framework::web::Server>(std::move(options_), router_);
  if (framework::Status started = admin_->start(*server_); started.failed()) return started;
  Admin& admin = *admin_;
  shutdown_.serving({*server_, nats_, seconds_or_none(settings_.DrainTimeout),
                     [&admin] { admin.draining(); }, seconds_or_none(settings_.DrainDelay)});
  return {};
}

framework::Status App::serve() {
  return server_->serve();
}

}  // namespace app
