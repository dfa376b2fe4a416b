// device-registry: start-up stages in order, then serving until the listener fails. Every stage
// gives its outcome here, and only here is it decided that the process ends.
#include <unistd.h>

#include <cstddef>

#include "app/app.hpp"
#include "app/shutdown.hpp"
#include "framework/log/console.hpp"
#include "framework/log/stop.hpp"
#include "framework/status.hpp"
#include "framework/web/server.hpp"

namespace {

namespace log = framework::log;

// A stage that failed stops start-up: its text and a trace on standard error, exit status 2.
void stop_on(const framework::Status& stage) {
  if (stage.failed()) log::stop(stage.message());
}

}  // namespace

int main(int /*argc*/, char** argv) {
  // Before anything opens a descriptor: a closed 0, 1 or 2 would be taken by the first socket,
  // and console lines would go into it.
  log::open_standard_descriptors();
  // Before any thread starts: SIGTERM and SIGINT go to the shutdown watcher alone, which the
  // application starts first of all.
  app::block_stop_signals();
  app::App app;
  // As many connections as the system allows this process.
  const std::size_t open_files = framework::web::raise_open_file_limit();
  // 1 and 2: the settings file and the settings.
  stop_on(app.read_settings(argv[0]));
  // 3: the NATS link of the account client.
  stop_on(app.connect_nats());
  // 4: the record types, ControlGroup then Device.
  app.register_models();
  // 5: the eight routes.
  app.add_routes();
  // 6: the database alias `default` and the schema synchronisation.
  stop_on(app.open_database());
  // 7: listener settings, the admin listener's counts, the port on standard error.
  app.prepare_listener(open_files);

  // 8: serve until the listener fails.
  log::entry(log::Level::Informational, "http server Running on http://" + app.listen_address());
  stop_on(app.start_serving());
  const framework::Status served = app.serve();

  // 9: the listener could not be opened or failed.
  log::entry(log::Level::Critical, log::with_args("ListenAndServe: ", served.message()));
  // The console lines still queued go out first (for a while, should nobody read them); then
  // a pause of 100 µs before exit status 0, as this service has always ended.
  log::flush(log::kLastFlush);
  usleep(100);
  _exit(0);
}
