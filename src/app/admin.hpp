// The admin listener of the service, off unless `adminport` is set: /healthz, /readyz (the NATS
// connection up and answering, the database answering a ping, not draining) and /metrics.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <string>

#include "Nats/NatsServer/Account.hpp"
#include "conf/conf.hpp"
#include "framework/admin/listener.hpp"
#include "framework/admin/metrics.hpp"
#include "framework/natsx/liveness.hpp"
#include "framework/orm/database.hpp"
#include "framework/orm/probe.hpp"
#include "framework/web/router.hpp"
#include "framework/web/server.hpp"

namespace app {

class Admin {
 public:
  // With settings.AdminPort set: makes the metrics for router's routes, starts the probe of
  // database, watches account's token checks and sets options' answer hook; otherwise does
  // nothing. account and database must outlive it.
  Admin(framework::web::ServerOptions& options, const framework::web::Router& router,
        const conf::Settings& settings, NatsServer::Account& account,
        framework::orm::Alias& database);
  ~Admin();
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  // Opens the listener (once server exists); fails with a line naming the address and the
  // problem when it cannot be opened.
  [[nodiscard]] framework::Status start(framework::web::Server& server);
  // Readiness turns 503 "draining" from now on.
  void draining() { draining_.store(true); }

 private:
  framework::Status ready() const;

  framework::natsx::Connection& nats_;
  const int64_t port_;
  const std::string address_;
  std::atomic<bool> draining_{false};
  std::unique_ptr<framework::admin::Metrics> metrics_;
  // By the index of a route in the router's table.
  std::vector<framework::admin::Metrics::Route*> routes_;
  std::unique_ptr<framework::orm::Probe> probe_;
  // Whether the token checks get replies, and the NATS server pings when they do not.
  std::unique_ptr<framework::natsx::Liveness> liveness_;
  std::unique_ptr<framework::admin::Listener> listener_;  // last: it uses the rest
};

}  // namespace app
