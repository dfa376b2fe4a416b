/*
 * Connects the service's counters and health checks to an optional admin listener. The constructor
 * hangs callbacks on the web server's options, the account client and the metrics, and builds the
 * readiness sources; start() later opens the listener over them. The constructor has to run before
 * the options are moved into the server, since its answer hook travels with them, and start()
 * after the server exists. A null metrics_ marks the feature as off. Counts owned elsewhere are
 * pulled in just before a scrape and passed on as increases since the one before.
 */
#include "app/admin.hpp"

#include <cstdint>
#include <mutex>

#include "build_revision.hpp"
#include "framework/orm/pool.hpp"
#include "lib/JSONS.hpp"

#ifndef DR_VERSION
#define DR_VERSION "unknown"
#endif

namespace app {
namespace {

namespace admin = framework::admin;
namespace orm = framework::orm;

// The switch has no default, so a compiler that warns about missing enumerators points here when
// one is added; a value outside the enumerators ends as Error.
admin::Verification metric_of(NatsServer::VerificationOutcome outcome) {
  switch (outcome) {
    case NatsServer::VerificationOutcome::Accepted:
      return admin::Verification::Accepted;
    case NatsServer::VerificationOutcome::Refused:
      return admin::Verification::Refused;
    case NatsServer::VerificationOutcome::Timeout:
      return admin::Verification::Timeout;
    case NatsServer::VerificationOutcome::NoResponders:
      return admin::Verification::NoResponders;
    case NatsServer::VerificationOutcome::Error:
      break;
  }
  return admin::Verification::Error;
}

// What the owners of the counts have counted by the last scrape; scrapes run one at a time.
struct Seen {
  uint64_t logs_sent = 0;
  uint64_t logs_failed = 0;
  uint64_t reconnects = 0;
  uint64_t db_waits = 0;
  uint64_t db_statement_waits = 0;
  uint64_t db_statement_gave_up = 0;
  uint64_t db_errors = 0;
  uint64_t db_retired_lifetime = 0;
  uint64_t db_retired_unable = 0;
};

// The rise from `last` to `now`, which becomes the new `last`.
uint64_t rise(uint64_t& last, uint64_t now) {
  // A count that has fallen adds 0 and still becomes the new base: with last at 10, a now of 14
  // gives 4, then 3 gives 0, then 5 gives 2.
  const uint64_t by = now > last ? now - last : 0;
  last = now;
  return by;
}

}  // namespace

Admin::Admin(framework::web::ServerOptions& options, const framework::web::Router& router,
             const conf::Settings& settings, NatsServer::Account& account, orm::Alias& database)
    : nats_(account.link()), port_(settings.AdminPort), address_(settings.AdminAddr) {
  // Everything made below then stays null and no hook is set; start() and the destructor test for
  // that.
  if (port_ <= 0) return;
  metrics_ = std::make_unique<admin::Metrics>(DR_VERSION, DR_REVISION, lib::kEnvelopeCodes);
  admin::Metrics& metrics = *metrics_;
  for (const auto& route : router.routes()) routes_.push_back(&metrics.route(route.path));
  // The hook turns a route pointer back into an index by its distance from first: first + 2
  // selects routes_[2]. The router's table must therefore not grow or move after this point.
  const auto* first = router.routes().data();
  options.on_answered = [this, first](const framework::web::Router::Route* route, unsigned code,
                                      std::chrono::nanoseconds took) {
    admin::Metrics::Route* counted =
        route != nullptr ? routes_[static_cast<std::size_t>(route - first)] : nullptr;
    (counted != nullptr ? *counted : metrics_->unmatched()).observe(code, took);
  };
  liveness_ = std::make_unique<framework::natsx::Liveness>(nats_);
  account.ObserveVerifications(
      [&metrics, &liveness = *liveness_](NatsServer::VerificationOutcome outcome,
                                         std::chrono::nanoseconds took) {
        metrics.verification(metric_of(outcome), took);
        // Counts back from now to when the check began, so that liveness gets the time of the
        // request and not of its outcome.
        const auto sent = std::chrono::steady_clock::now() - took;
        switch (outcome) {
          case NatsServer::VerificationOutcome::Accepted:
          case NatsServer::VerificationOutcome::Refused:
            liveness.answered(sent);
            break;
          case NatsServer::VerificationOutcome::Timeout:
          case NatsServer::VerificationOutcome::NoResponders:
            liveness.unanswered(sent);
            break;
          case NatsServer::VerificationOutcome::Error:
            break;  // the connection closed, or a publish failed: readiness sees the connection
        }
      });

  orm::Alias* alias = &database;
  // The pool is dereferenced here, so the database has to be opened before an Admin with a port is
  // made.
  probe_ = std::make_unique<orm::Probe>(*alias->pool);
  metrics.set_db_connections([alias] {
    const orm::Pool::Stats s = alias->pool->stats();
    admin::DbConnections c;
    c.open = static_cast<std::size_t>(s.open);
    c.idle = static_cast<std::size_t>(s.idle);
    // Keeps the difference from going below zero, which would end up as a huge count.
    c.in_use = s.open > s.idle ? static_cast<std::size_t>(s.open - s.idle) : 0;
    return c;
  });
  // Seen sits behind a shared_ptr because this lambda is not mutable: a Seen captured by value
  // could not be updated through it.
  metrics.set_before_scrape([this, &metrics, alias, seen = std::make_shared<Seen>()] {
    framework::natsx::Publisher& publisher = nats_.publisher();
    metrics.nats_connected(nats_.connected());
    metrics.account_service_answering(liveness_->requests_answered());
    metrics.nats_reconnected(rise(seen->reconnects, nats_.reconnects()));
    metrics.user_log(true, rise(seen->logs_sent, publisher.plain_sent()));
    metrics.user_log(false, rise(seen->logs_failed, publisher.plain_failed()));
    const orm::Pool::Stats s = alias->pool->stats();
    metrics.db_wait(rise(seen->db_waits, s.waits));
    metrics.db_statement_wait(rise(seen->db_statement_waits, s.statement_waits));
    metrics.db_statement_gave_up(rise(seen->db_statement_gave_up, s.statement_gave_up));
    metrics.db_error(rise(seen->db_errors, s.errors));
    metrics.db_connections_retired(admin::Metrics::Retired::Lifetime,
                                   rise(seen->db_retired_lifetime, s.retired_lifetime));
    metrics.db_connections_retired(admin::Metrics::Retired::CannotServe,
                                   rise(seen->db_retired_unable, s.retired_unable));
  });
}

Admin::~Admin() {
  if (listener_) listener_->stop();
}

framework::Status Admin::start(framework::web::Server& server) {
  if (!metrics_) return {};
  metrics_->set_http_connections([&server] { return server.connections(); });
  // The constructor turns away only ports of 0 and below; without this check the cast below would
  // wrap 65537 to 1.
  if (port_ > 65535) {
    return framework::Status::failure("admin listener: adminport " + std::to_string(port_) +
                                      " is not a port (1 to 65535)");
  }
  admin::ListenerOptions options;
  options.address = address_;
  options.port = static_cast<uint16_t>(port_);
  listener_ = std::make_unique<admin::Listener>(options, *metrics_, [this] { return ready(); });
  return listener_->start();
}

// Gives the first reason found for not being ready. It runs only from the listener's callback, and
// a listener is made only when metrics_ is set, so liveness_ and probe_ are not null here.
framework::Status Admin::ready() const {
  if (draining_.load()) return framework::Status::failure("draining");
  if (!nats_.connected()) return framework::Status::failure("nats: disconnected");
  // Token checks that time out while the NATS server does not answer a ping either: the link is
  // frozen or cut off, and another copy's may work. With a server that answers, the account
  // service itself is silent for every copy alike: the metric and its alert tell that.
  if (!liveness_->link_answers()) {
    return framework::Status::failure("account service not answering");
  }
  return probe_->state();
}

}  // namespace app
