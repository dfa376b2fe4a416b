// Start-up stage 6: the database alias `default` and the schema synchronisation.
#pragma once

#include "conf/conf.hpp"
#include "framework/orm/database.hpp"
#include "framework/orm/registry.hpp"
#include "framework/orm/storage_threads.hpp"
#include "framework/status.hpp"

namespace app {

// Opens the alias `default` into alias with the MySQL settings, sets the limit of the storage
// threads and synchronises the tables of records. Gives the failure on which start-up stops when
// the alias could not be opened (the registration's own line is written already).
[[nodiscard]] framework::Status InitDatabase(const conf::Settings& settings,
                                             const framework::orm::Registry& records,
                                             framework::orm::Alias& alias,
                                             framework::orm::StorageThreads& threads);

}  // namespace app
