// The application: everything the process runs, owned in one place. main builds it stage by
// stage and alone decides, from what each stage gives, whether the process goes on.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "Nats/NatsServer/Account.hpp"
#include "app/admin.hpp"
#include "app/shutdown.hpp"
#include "conf/conf.hpp"
#include "controllers/MainController.hpp"
#include "framework/natsx/link.hpp"
#include "framework/orm/database.hpp"
#include "framework/orm/registry.hpp"
#include "framework/orm/storage_threads.hpp"
#include "framework/status.hpp"
#include "framework/web/heap_trimmer.hpp"
#include "framework/web/router.hpp"
#include "framework/web/server.hpp"

namespace app {

// Never destroyed: the process ends with _exit (or a start-up stop) while it is alive, and the
// NATS client's threads, the publisher and the I/O threads may use its parts until then.
class App {
 public:
  // Starts the shutdown watcher. Make it before any other thread starts, after
  // block_stop_signals.
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() = default;

  // Stages 1 and 2: the settings file and the settings.
  [[nodiscard]] framework::Status read_settings(const char* argv0);
  // Stage 3: the NATS link, for the account client.
  [[nodiscard]] framework::Status connect_nats();
  // Stage 4: the record types, ControlGroup then Device.
  void register_models();
  // Stage 5: the store of the records (registered before) and the eight routes; their long
  // lists have the heap's free memory given back.
  void add_routes();
  // Stage 6: the database alias `default` and the schema synchronisation.
  [[nodiscard]] framework::Status open_database();
  // Stage 7: the listener's options and the admin listener's counts (with `adminport`), then
  // the port on standard error. open_files is the process's open-file limit.
  void prepare_listener(std::size_t open_files);
  // What the listener listens on: ":<httpport>", or empty for the standard port 80.
  std::string listen_address() const;
  // Stage 8: the server, the admin listener and the drain on SIGTERM and SIGINT. Fails when
  // the admin listener cannot be opened.
  [[nodiscard]] framework::Status start_serving();
  // Then serves until the listener fails, and gives why.
  [[nodiscard]] framework::Status serve();

 private:
  Shutdown shutdown_;  // first: a signal during start-up ends the process at once
  conf::Settings settings_;
  framework::natsx::Connection nats_;
  NatsServer::Account account_{nats_};
  std::optional<framework::web::HeapTrimmer> trimmer_;
  framework::orm::Registry records_;
  // The alias `default`, opened at stage 6; the store holds it from stage 5.
  framework::orm::Alias database_;
  // Where storage work that may block for long runs; the fiber hosts and the handlers get it.
  framework::orm::StorageThreads storage_threads_;
  std::optional<models::Store> store_;
  std::optional<controllers::Services> services_;
  framework::web::Router router_;
  framework::web::ServerOptions options_;
  std::unique_ptr<Admin> admin_;
  std::unique_ptr<framework::web::Server> server_;
};

}  // namespace app
