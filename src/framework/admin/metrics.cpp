/*
 * Reports of requests, token checks and user-action logs are added to atomic counters in the cell
 * of the CPU the caller runs on, while rarer events go straight to gauges and counters of a
 * Prometheus registry. A scrape first runs the refresh hook, then sums the cells, collects the
 * registry, asks the provider functions, reads the process figures and serializes all of it as
 * text. Cell counters are written without a lock, so a scrape sees them while they move. The
 * routes and the provider functions each have a mutex, and each route has another for its unusual
 * status codes.
 */
#include "framework/admin/metrics.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "framework/admin/process.hpp"

namespace framework::admin {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Relaxed order is enough because each counter is only added up and no other data is published
// through it. Atomicity alone keeps increments from being lost.
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr std::size_t kBuckets = kDurationBuckets.size() + 1;  // the last one is +Inf
constexpr std::size_t kCodes = kMostUsualCodes;
constexpr std::size_t kMaxCells = 256;

// Indexed by the numeric value of Verification, so the order must follow the enum's. The last
// entry also takes values outside the enum.
constexpr std::array<const char*, 5> kVerificationOutcomes = {"accepted", "refused", "timeout",
                                                              "no_responders", "error"};

// An out-of-range value maps to the last index, 4 ("error"), so the result can index the
// per-outcome arrays without a further check.
constexpr std::size_t verification_index(Verification outcome) {
  const auto index = static_cast<std::size_t>(outcome);
  return index < kVerificationOutcomes.size() ? index : kVerificationOutcomes.size() - 1;
}

// How many counter cells each per-request series has: one per CPU the system has (the CPU
// numbers it hands out), at most kMaxCells; CPUs beyond that share cells.
std::size_t cpu_cells() {
  // sysconf gives -1 when it cannot tell. One shared cell still counts correctly, and the result
  // is at least 1, which this_cpu needs for its modulo.
  const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
  if (configured <= 0) return 1;
  return std::min(static_cast<std::size_t>(configured), kMaxCells);
}

// The cell of the CPU the caller runs on. A thread moved to another CPU meanwhile still counts
// correctly (the counters are atomic); it only shares a cache line for a moment.
std::size_t this_cpu(std::size_t cells) {
  // On failure the call returns -1 and cell 0 is used. With 256 cells, CPU 300 counts in cell 44,
  // which it shares with CPU 44.
  const int cpu = ::sched_getcpu();
  return cpu < 0 ? 0 : static_cast<std::size_t>(cpu) % cells;
}

// One CPU's share of a duration histogram: observations per bucket (not cumulative) and their
// sum in nanoseconds.
struct Durations {
  // An observation touches one bucket and the sum, nothing more; the running totals that
  // Prometheus expects are built at scrape time in DurationTotals::metric.
  std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};
  std::atomic<std::uint64_t> sum_ns{0};

  void add(std::chrono::nanoseconds took) {
    // A negative duration counts as zero; cast to unsigned as it is, it would add a huge number to
    // the sum.
    const auto ns = std::max<std::chrono::nanoseconds::rep>(took.count(), 0);
    // Finds the first bound not below the duration, so bounds are inclusive, as Prometheus's "le"
    // requires: exactly 250 us falls in bucket 0, and 250.001 us in bucket 1. Above 10 s the
    // search ends at end(), whose index 15 is the +Inf bucket.
    const auto* bound = std::lower_bound(kDurationBuckets.begin(), kDurationBuckets.end(),
                                         std::chrono::nanoseconds(ns));
    buckets[static_cast<std::size_t>(bound - kDurationBuckets.begin())].fetch_add(1, kRelaxed);
    sum_ns.fetch_add(static_cast<std::uint64_t>(ns), kRelaxed);
  }
};

// A histogram summed over the CPUs.
struct DurationTotals {
  std::array<std::uint64_t, kBuckets> buckets{};
  std::uint64_t sum_ns = 0;

  // Writers may be counting meanwhile, so the buckets and the sum can differ by observations in
  // progress. Each value is read once, and later additions show up in the next scrape.
  void add(const Durations& cell) {
    for (std::size_t i = 0; i < kBuckets; ++i) buckets[i] += cell.buckets[i].load(kRelaxed);
    sum_ns += cell.sum_ns.load(kRelaxed);
  }

  // Turns the separate bucket counts into Prometheus's cumulative ones: counts of 2, 0, 3 become
  // 2, 2, 5. Bounds and sum go out in seconds, so the 250 us bound becomes 0.00025.
  ClientMetric metric(std::vector<ClientMetric::Label> labels) const {
    ClientMetric m;
    m.label = std::move(labels);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      cumulative += buckets[i];
      ClientMetric::Bucket bucket;
      bucket.cumulative_count = cumulative;
      bucket.upper_bound = i < kDurationBuckets.size()
                               ? std::chrono::duration<double>(kDurationBuckets[i]).count()
                               : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back(bucket);
    }
    // The count is the +Inf bucket's, so the two always agree within one scrape.
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = static_cast<double>(sum_ns) / 1e9;
    return m;
  }
};

// One CPU's share of the per-request series that are not a route's.
struct alignas(64) ServiceCell {
  // The struct's 64-byte alignment starts each array element on a fresh 64-byte boundary, so CPUs
  // counting in different cells do not contend for one such line.
  std::array<std::atomic<std::uint64_t>, kVerificationOutcomes.size()> verifications{};
  Durations verification_durations;
  std::array<std::atomic<std::uint64_t>, 2> user_logs{};  // published, failed
};

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// The family's type decides which field is filled, so it must be set before this is called.
// Anything but a counter is written as a gauge; histograms are built by DurationTotals::metric
// instead.
void add_value(MetricFamily& f, std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  if (f.type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
}

// Each figure becomes a family with a single unlabelled metric. The descriptor figures are
// optional: when one is absent its series is left out, rather than reported as a misleading 0.
void add_process(std::vector<MetricFamily>& out, const ProcessSample& p) {
  auto one = [&out](const char* name, const char* help, MetricType type, double value) {
    MetricFamily f = family(name, help, type);
    add_value(f, {}, value);
    out.push_back(std::move(f));
  };
  one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      MetricType::Counter, p.cpu_seconds);
  if (p.open_fds) {
    one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *p.open_fds);
  }
  if (p.max_fds) {
    one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
        *p.max_fds);
  }
  one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
      p.virtual_bytes);
  one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
      p.resident_bytes);
  one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      MetricType::Gauge, p.start_time_seconds);
}

}  // namespace

// Builds the sorted code list and its reverse table. With app_codes {404, 409} the list is 200,
// 400, 404, 405, 409, 413, 431, 500; count is 8, index_of[409] is 4 and index_of[302] is 8,
// meaning not usual.
UsualCodes::UsualCodes(std::span<const unsigned> app_codes) {
  std::vector<unsigned> all(kHttpCodes.begin(), kHttpCodes.end());
  for (const unsigned code : app_codes) {
    // The upper limit is the size of index_of, so every code kept here can safely be used as an
    // index into it below.
    if (code >= 100 && code < index_of.size()) all.push_back(code);
  }
  // std::unique removes only neighbouring repeats, so the sort must come first.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // When there are more codes than room, the highest ones drop out, whichever list they came from.
  // They are still counted, through a route's locked list.
  count = std::min(all.size(), kMostUsualCodes);
  // Every entry first gets count, the mark for a code that is not usual; the loop then overwrites
  // those that are. At most 16, it fits the table's 8-bit entries.
  index_of.fill(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    codes[i] = all[i];
    index_of[all[i]] = static_cast<std::uint8_t>(i);
  }
}

// One CPU's share of a route's series.
struct alignas(64) Metrics::Route::Cell {
  // Sized for the most codes there can be; only the first usual.count slots are used, in the order
  // of UsualCodes::codes.
  std::array<std::atomic<std::uint64_t>, kCodes> codes{};
  Durations durations;
};

// usual is kept by reference, so it must outlive the route; Impl owns both and declares it before
// the routes. The cells start at zero.
Metrics::Route::Route(Key /*unused*/, std::string label, std::size_t cells, const UsualCodes& usual)
    : label_(std::move(label)),
      cells_(std::make_unique<Cell[]>(cells)),
      cell_count_(cells),
      usual_(usual) {}

// Defined here because destroying cells_ needs the complete Cell type, which the header only
// declares.
Metrics::Route::~Route() = default;

// A usual code costs a table lookup and atomic additions in this CPU's cell. Any other code takes
// the route's mutex, but its duration still goes to the cell, so the histogram covers all
// requests.
void Metrics::Route::observe(unsigned code, std::chrono::nanoseconds took) {
  Cell& cell = cells_[this_cpu(cell_count_)];
  if (const std::size_t index = usual_.index(code); index < usual_.count) {
    cell.codes[index].fetch_add(1, kRelaxed);
  } else {
    const std::lock_guard lock(rare_mutex_);
    // rare_ stays sorted by code: with 302 and 503 present, a first 429 is inserted between them
    // with count 0 and then raised to 1. insert returns the new position, so the increment below
    // works in both cases.
    auto found = std::lower_bound(rare_.begin(), rare_.end(), code,
                                  [](const auto& entry, unsigned c) { return entry.first < c; });
    if (found == rare_.end() || found->first != code) found = rare_.insert(found, {code, 0});
    ++found->second;
  }
  cell.durations.add(took);
}

namespace {

// A counter of its own, without labels, in registry.
prometheus::Counter& plain_counter(prometheus::Registry& registry, const char* name,
                                   const char* help) {
  // The registry owns the counter, so the returned reference is valid only while the registry
  // lives.
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

}  // namespace

struct Metrics::Impl {
  // Members are initialized in the order they are declared, not as listed here: usual, cells and
  // registry come before the members that depend on them.
  Impl(std::string version, std::string revision, std::span<const unsigned> app_codes)
      : usual(app_codes),
        nats_up(prometheus::BuildGauge()
                    .Name("device_registry_nats_connected")
                    .Help("Whether the NATS connection is up (1) or down (0).")
                    .Register(registry)
                    .Add({})),
        account_service_up(prometheus::BuildGauge()
                               .Name("device_registry_account_service_answering")
                               .Help("Whether the token checks get replies (1), or the latest "
                                     "unanswered one was sent after every answered one (0).")
                               .Register(registry)
                               .Add({})),
        nats_reconnects(plain_counter(registry, "device_registry_nats_reconnects_total",
                                      "NATS reconnects that succeeded.")),
        db_waits(plain_counter(registry, "device_registry_db_waits_total",
                               "Database connection requests that waited at the open limit.")),
        db_statement_waits(plain_counter(
            registry, "device_registry_db_statement_waits_total",
            "Database prepares and executes that waited their turn at the running limit.")),
        db_statement_gave_up(plain_counter(registry, "device_registry_db_statement_gave_up_total",
                                           "Database prepares and executes that gave up waiting "
                                           "their turn at the running limit.")),
        db_errors(plain_counter(registry, "device_registry_db_errors_total",
                                "Database statements or connections that failed.")),
        db_retired(prometheus::BuildCounter()
                       .Name("device_registry_db_retired_connections_total")
                       .Help("Database connections the pool closed on purpose: older than "
                             "MysqlServer_ConnMaxLifetime (lifetime), or their server said it "
                             "could not serve them (cannot_serve).")
                       .Register(registry)),
        db_retired_lifetime(db_retired.Add({{"reason", "lifetime"}})),
        db_retired_unable(db_retired.Add({{"reason", "cannot_serve"}})),
        service(std::make_unique<ServiceCell[]>(cells)) {
    // The information is in the labels; the constant 1 just gives the series a value.
    prometheus::BuildGauge()
        .Name("device_registry_build_info")
        .Help("The version and revision of the running build; always 1.")
        .Register(registry)
        .Add({{"version", std::move(version)}, {"revision", std::move(revision)}})
        .Set(1);
    // A new gauge reads 0, which would report the account service as unresponsive before any check
    // was sent. nats_up keeps its 0 until nats_connected is called.
    account_service_up.Set(1);
  }

  // Routes refer to this object, so it must stay declared before routes, which makes it outlive
  // them on destruction.
  const UsualCodes usual;
  // Needed by the constructor to size service, so it has to be declared above it. It is fixed from
  // then on, and every route gets the same number of cells.
  const std::size_t cells = cpu_cells();
  // The references below point into metrics this registry owns, so it must be declared before
  // them.
  prometheus::Registry registry;
  prometheus::Gauge& nats_up;
  prometheus::Gauge& account_service_up;
  prometheus::Counter& nats_reconnects;
  prometheus::Counter& db_waits;
  prometheus::Counter& db_statement_waits;
  prometheus::Counter& db_statement_gave_up;
  prometheus::Counter& db_errors;
  prometheus::Family<prometheus::Counter>& db_retired;
  prometheus::Counter& db_retired_lifetime;
  prometheus::Counter& db_retired_unable;
  std::unique_ptr<ServiceCell[]> service;

  // Guards the list of routes, not their counters: observe works on a Route it already has and
  // does not take this lock.
  std::mutex routes_mutex;
  // Held by pointer so that a Route keeps its address when the vector grows; callers keep the
  // references route() returned.
  std::vector<std::unique_ptr<Route>> routes;  // in the order they were made
  // Also an element of routes. The Metrics constructor sets it right after Impl is built, and
  // collect_routes relies on it not being null.
  Route* unmatched = nullptr;

  // Guards the three functions below. Scrapes copy them under the lock and call the copies after
  // releasing it.
  std::mutex providers_mutex;
  std::function<DbConnections()> db_connections;
  std::function<std::size_t()> http_connections;
  std::function<void()> before_scrape;

  ServiceCell& here() const { return service[this_cpu(cells)]; }

  // Search and insertion happen under one lock, so two threads asking for the same new label get
  // one Route. The search is linear, which suits lookups at start-up rather than per request.
  Route& route(std::string_view label) {
    const std::lock_guard lock(routes_mutex);
    for (const auto& r : routes) {
      if (r->label() == label) return *r;
    }
    routes.push_back(std::make_unique<Route>(Route::Key{}, std::string(label), cells, usual));
    return *routes.back();
  }

  void collect_routes(std::vector<MetricFamily>& out) {
    MetricFamily requests =
        family("device_registry_requests_total", "Requests answered, by route and status code.",
               MetricType::Counter);
    MetricFamily durations =
        family("device_registry_request_duration_seconds",
               "Time from a request's first byte to its answer, by route.", MetricType::Histogram);
    // Held to the end, so a route() call waits for the collection while observe on usual codes
    // goes on. Each route's rare_mutex_ is taken inside this lock; taking the two in the opposite
    // order elsewhere could deadlock.
    const std::lock_guard lock(routes_mutex);
    // The routes in the order they were made, then the unmatched requests.
    std::vector<Route*> order;
    // The unmatched route is made first of all, so it is skipped here and appended after the loop.
    for (const auto& r : routes) {
      if (r.get() != unmatched) order.push_back(r.get());
    }
    order.push_back(unmatched);
    for (Route* r : order) {
      std::array<std::uint64_t, kCodes> codes{};
      DurationTotals totals;
      for (std::size_t c = 0; c < r->cell_count_; ++c) {
        const Route::Cell& cell = r->cells_[c];
        for (std::size_t i = 0; i < usual.count; ++i) codes[i] += cell.codes[i].load(kRelaxed);
        totals.add(cell.durations);
      }
      // Usual codes are given out even at 0, so their series exist before the first such answer.
      // Rare codes appear only once seen, and since a code is in one group or the other, no series
      // comes out twice.
      for (std::size_t i = 0; i < usual.count; ++i) {
        add_value(requests, {{"route", r->label()}, {"code", std::to_string(usual.codes[i])}},
                  static_cast<double>(codes[i]));
      }
      {
        const std::lock_guard rare_lock(r->rare_mutex_);
        for (const auto& [code, count] : r->rare_) {
          add_value(requests, {{"route", r->label()}, {"code", std::to_string(code)}},
                    static_cast<double>(count));
        }
      }
      durations.metric.push_back(totals.metric({{"route", r->label()}}));
    }
    out.push_back(std::move(requests));
    out.push_back(std::move(durations));
  }

  // Sums all cells first and then builds three families: check outcomes, check durations and user
  // logs. No lock is needed because the array of cells does not change after construction.
  void collect_service(std::vector<MetricFamily>& out) const {
    std::array<std::uint64_t, kVerificationOutcomes.size()> outcomes{};
    DurationTotals verification_totals;
    std::array<std::uint64_t, 2> user_logs{};
    for (std::size_t c = 0; c < cells; ++c) {
      const ServiceCell& cell = service[c];
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        outcomes[i] += cell.verifications[i].load(kRelaxed);
      }
      verification_totals.add(cell.verification_durations);
      for (std::size_t i = 0; i < user_logs.size(); ++i) {
        user_logs[i] += cell.user_logs[i].load(kRelaxed);
      }
    }
    MetricFamily verifications =
        family("device_registry_verifications_total",
               "Token checks with the account service, by outcome.", MetricType::Counter);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      add_value(verifications, {{"outcome", kVerificationOutcomes[i]}},
                static_cast<double>(outcomes[i]));
    }
    out.push_back(std::move(verifications));
    MetricFamily durations =
        family("device_registry_verification_duration_seconds",
               "Time from a token check's request to its outcome.", MetricType::Histogram);
    durations.metric.push_back(verification_totals.metric({}));
    out.push_back(std::move(durations));
    MetricFamily logs =
        family("device_registry_user_logs_total",
               "User-action logs handed to the NATS client, by outcome.", MetricType::Counter);
    add_value(logs, {{"outcome", "published"}}, static_cast<double>(user_logs[0]));
    add_value(logs, {{"outcome", "failed"}}, static_cast<double>(user_logs[1]));
    out.push_back(std::move(logs));
  }

  // Calls copies of the providers with the lock released, so a slow one does not block the
  // setters, and one that calls a setter does not deadlock.
  void collect_providers(std::vector<MetricFamily>& out) {
    std::function<DbConnections()> db;
    std::function<std::size_t()> http;
    {
      const std::lock_guard lock(providers_mutex);
      db = db_connections;
      http = http_connections;
    }
    // A provider that fails leaves its series out of this scrape; the others still answer.
    std::optional<DbConnections> pool;
    std::optional<std::size_t> open_http;
    // Each provider has its own try block, so a failing pool reader does not cost the HTTP
    // connection count, or the other way round.
    try {
      if (db) pool = db();
    } catch (...) {
      pool.reset();
    }
    try {
      if (http) open_http = http();
    } catch (...) {
      open_http.reset();
    }
    if (pool) {
      MetricFamily f = family("device_registry_db_connections",
                              "Database connections of the pool, by state.", MetricType::Gauge);
      add_value(f, {{"state", "open"}}, static_cast<double>(pool->open));
      add_value(f, {{"state", "in_use"}}, static_cast<double>(pool->in_use));
      add_value(f, {{"state", "idle"}}, static_cast<double>(pool->idle));
      out.push_back(std::move(f));
    }
    if (open_http) {
      MetricFamily f = family("device_registry_http_connections",
                              "HTTP connections of the service open now.", MetricType::Gauge);
      add_value(f, {}, static_cast<double>(*open_http));
      out.push_back(std::move(f));
    }
  }
};

Metrics::Metrics(std::string version, std::string revision, std::span<const unsigned> app_codes)
    : impl_(std::make_unique<Impl>(std::move(version), std::move(revision), app_codes)) {
  // Done here so that unmatched() needs no lock or null check later. A path spelled "unmatched"
  // would share this same Route.
  impl_->unmatched = &impl_->route("unmatched");
}

Metrics::~Metrics() = default;

Metrics::Route& Metrics::route(std::string_view path) {
  return impl_->route(path);
}

Metrics::Route& Metrics::unmatched() {
  return *impl_->unmatched;
}

// The duration is recorded for every outcome, timeouts and errors included, so the histogram's
// count matches the sum of the outcome counters once writers are idle.
void Metrics::verification(Verification outcome, std::chrono::nanoseconds took) {
  ServiceCell& cell = impl_->here();
  cell.verifications[verification_index(outcome)].fetch_add(1, kRelaxed);
  cell.verification_durations.add(took);
}

// Index 0 is published and 1 is failed; collect_service labels them by the same positions.
void Metrics::user_log(bool published, std::uint64_t count) {
  impl_->here().user_logs[published ? 0 : 1].fetch_add(count, kRelaxed);
}

void Metrics::nats_connected(bool up) {
  impl_->nats_up.Set(up ? 1 : 0);
}

void Metrics::account_service_answering(bool answering) {
  impl_->account_service_up.Set(answering ? 1 : 0);
}

void Metrics::nats_reconnected(std::uint64_t count) {
  impl_->nats_reconnects.Increment(static_cast<double>(count));
}

void Metrics::db_wait(std::uint64_t count) {
  impl_->db_waits.Increment(static_cast<double>(count));
}

void Metrics::db_statement_wait(std::uint64_t count) {
  impl_->db_statement_waits.Increment(static_cast<double>(count));
}

void Metrics::db_connections_retired(Retired why, std::uint64_t count) {
  (why == Retired::Lifetime ? impl_->db_retired_lifetime : impl_->db_retired_unable)
      .Increment(static_cast<double>(count));
}

void Metrics::db_statement_gave_up(std::uint64_t count) {
  impl_->db_statement_gave_up.Increment(static_cast<double>(count));
}

void Metrics::db_error(std::uint64_t count) {
  impl_->db_errors.Increment(static_cast<double>(count));
}

// Replaces the earlier function. A scrape that has already copied the old one may still run it
// after this returns, so whatever it uses must live on until then; the same holds for the two
// setters below.
void Metrics::set_before_scrape(std::function<void()> refresh) {
  const std::lock_guard lock(impl_->providers_mutex);
  impl_->before_scrape = std::move(refresh);
}

void Metrics::set_db_connections(std::function<DbConnections()> read) {
  const std::lock_guard lock(impl_->providers_mutex);
  impl_->db_connections = std::move(read);
}

void Metrics::set_http_connections(std::function<std::size_t()> read) {
  const std::lock_guard lock(impl_->providers_mutex);
  impl_->http_connections = std::move(read);
}

// The refresh runs before anything is read, so the counts it hands over appear in this same
// scrape. It is called on a copy with the lock released, which lets it use the setters, and what
// it throws passes on to the caller.
std::string Metrics::scrape() {
  std::function<void()> refresh;
  {
    const std::lock_guard lock(impl_->providers_mutex);
    refresh = impl_->before_scrape;
  }
  if (refresh) refresh();
  std::vector<MetricFamily> families;
  impl_->collect_routes(families);
  impl_->collect_service(families);
  // Collect returns a fresh snapshot, so its families can be moved out without touching the
  // registry's own metrics.
  for (MetricFamily& f : impl_->registry.Collect()) families.push_back(std::move(f));
  impl_->collect_providers(families);
  // When the process figures cannot be read, their families are left out and the rest is still
  // given.
  if (const std::optional<ProcessSample> process = read_process()) add_process(families, *process);
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace framework::admin
