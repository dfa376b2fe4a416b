// Start-up stage 6: the database alias `default` and the schema synchronisation.
#pragma once

#include "conf/conf.hpp"

namespace app {

// Registers the alias `default` with the MySQL settings, starts the storage threads and
// synchronises the tables. Stops the process when the alias could not be registered.
void InitDatabase(const conf::Settings& settings);

}  // namespace app
