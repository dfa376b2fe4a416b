// Schema synchronisation: the tables, columns and indexes of the registered records, created
// where the database lacks them. Every statement here runs blocking and without its echo.
#pragma once

#include <string>
#include <string_view>

#include "framework/orm/pool.hpp"
#include "framework/orm/registry.hpp"

namespace framework::orm {

struct Alias;

// The server's default storage engine, named in create statements; "INNODB" when the server
// does not say.
std::string default_engine(Pool& pool, std::string_view alias);

// Creates missing tables and adds missing columns and indexes of every record of records in
// alias's database, writing each step to standard output; the first failing statement ends it
// silently.
void run_syncdb(const Alias& alias, const Registry& records);

}  // namespace framework::orm
