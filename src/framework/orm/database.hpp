// Database aliases: a named pool with its limits and engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/orm/pool.hpp"

namespace framework::orm {

// Owned by the application (or a test) and handed to what uses it: the store, the schema
// synchronisation, the admin listener's probe.
struct Alias {
  std::string name;
  std::unique_ptr<Pool> pool;  // null until opened
  std::string engine;          // the server's default storage engine, used in create statements
};

// Opens alias under name: reads the connection string, checks the TLS files, opens the pool with
// the limits (max_running, max_queue_wait_ms: see Limits) and TLS, connects once (log in, SET
// NAMES, ping) and asks the server for its default storage engine. On failure writes the storage
// log line "register db `<alias>`, <reason>" (nothing connected yet; also when alias is open
// already) or "register db Ping `<alias>`, <reason>" and leaves alias as it was. Gives whether
// it was opened.
bool open_alias(Alias& alias, std::string_view name, std::string_view dsn, int64_t max_idle,
                int64_t max_open, const Tls& tls = {}, int64_t max_running = 0,
                int64_t max_queue_wait_ms = 0);

}  // namespace framework::orm
