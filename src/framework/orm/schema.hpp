// Schema synchronisation: the tables, columns and indexes of the registered records, created
// where the database lacks them. Every statement here runs blocking and without its echo.
#pragma once

#include <string>
#include <string_view>

#include "framework/orm/pool.hpp"

namespace framework::orm {

// The server's default storage engine, named in create statements; "INNODB" when the server
// does not say.
std::string default_engine(Pool& pool, std::string_view alias);

// Creates missing tables and adds missing columns and indexes of every registered record,
// writing each step to standard output; the first failing statement ends it silently. Without
// the alias it writes why and stops the process.
void run_syncdb(std::string_view name);

}  // namespace framework::orm
