// Start-up stage 6: the database alias `default` and the schema synchronisation.
#pragma once

#include "conf/conf.hpp"
#include "framework/orm/database.hpp"
#include "framework/status.hpp"

namespace app {

// Registers the alias `default` with the MySQL settings, starts the storage threads and
// synchronises the tables. Gives the alias, or the failure on which start-up stops when it could
// not be registered (the registration's own line is written already).
[[nodiscard]] framework::Result<framework::orm::Alias*> InitDatabase(
    const conf::Settings& settings);

}  // namespace app
