// Database aliases: a named pool with its limits and engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/orm/pool.hpp"

namespace framework::orm {

struct Alias {
  std::string name;
  std::unique_ptr<Pool> pool;
  std::string engine;  // the server's default storage engine, used in create statements
};

// Registers an alias: reads the connection string, checks the TLS files, opens the pool with
// the limits (max_running, max_queue_wait_ms: see Limits) and TLS, connects once (log in, SET
// NAMES, ping) and asks the server for its default storage engine. On failure writes the storage
// log line "register db
// `<alias>`, <reason>" (nothing connected yet) or "register db Ping `<alias>`, <reason>" and leaves
// the alias unregistered. Gives whether it was registered.
bool register_data_base(std::string_view alias, std::string_view dsn, int64_t max_idle,
                        int64_t max_open, const Tls& tls = {}, int64_t max_running = 0,
                        int64_t max_queue_wait_ms = 0);

// Null when not registered.
Alias* find_alias(std::string_view name);
// The alias "default", looked up without a lock.
Alias* default_alias();

}  // namespace framework::orm
