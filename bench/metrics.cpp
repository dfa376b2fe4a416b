// The cost of counting one request: Metrics::Route::observe against the same counter and
// histogram kept in prometheus-cpp's own types, from one and from two threads on the same route
// and code (the case where the threads contend most).
//
//   build/bench-metrics [--benchmark_min_time=1]
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "framework/admin/metrics.hpp"

namespace {

using framework::admin::Metrics;

// The durations observed, spread over the first buckets like the service's requests.
std::chrono::nanoseconds duration(std::size_t i) {
  // 37 and 3000 share no factor, so 3000 consecutive i give each whole microsecond from 100 to
  // 3099 once: i = 0 gives 100, i = 1 gives 137, i = 82 wraps to 134.
  return std::chrono::microseconds(100 + (i * 37) % 3000);
}

// Built on the first call and shared by the benchmarks and their threads, which therefore all add
// to one instance.
Metrics& metrics() {
  static Metrics m("bench", "bench");
  return m;
}

void route_observe(benchmark::State& state) {
  // Looked up before the timed loop, so that only observe is measured.
  Metrics::Route& route = metrics().route("/Device/List");
  // Each thread has its own index; a shared one would add contention of its own.
  std::size_t i = 0;
  for (auto _ : state) {
    route.observe(200, duration(i++));
  }
}
BENCHMARK(route_observe)->Threads(1)->Threads(2)->UseRealTime();

void route_observe_other_code(benchmark::State& state) {
  Metrics::Route& route = metrics().route("/Device/Add");
  std::size_t i = 0;
  for (auto _ : state) {
    route.observe(418, duration(i++));
  }
}
BENCHMARK(route_observe_other_code)->Threads(1)->Threads(2)->UseRealTime();

void verification(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    // metrics() is called inside the loop here, so reaching the static is part of the measured
    // time.
    metrics().verification(framework::admin::Verification::Accepted, duration(i++));
  }
}
BENCHMARK(verification)->Threads(1)->Threads(2)->UseRealTime();

// registry must stay the first member: members are initialised in declaration order, and both
// references are bound to objects registered in it.
struct PrometheusRoute {
  prometheus::Registry registry;
  prometheus::Counter& requests = prometheus::BuildCounter()
                                      .Name("requests_total")
                                      .Help("requests")
                                      .Register(registry)
                                      .Add({{"route", "/Device/List"}, {"code", "200"}});
  prometheus::Histogram& durations = prometheus::BuildHistogram()
                                         .Name("request_duration_seconds")
                                         .Help("durations")
                                         .Register(registry)
                                         .Add({{"route", "/Device/List"}}, buckets());

  static prometheus::Histogram::BucketBoundaries buckets() {
    prometheus::Histogram::BucketBoundaries b;
    for (auto bound : framework::admin::kDurationBuckets) {
      // The bounds need the unit that is passed to Observe, seconds as a double: 5 ms becomes
      // 0.005.
      b.push_back(std::chrono::duration<double>(bound).count());
    }
    return b;
  }
};

void prometheus_counter_and_histogram(benchmark::State& state) {
  // Static, so that both threads update the same counter and histogram.
  static PrometheusRoute route;
  std::size_t i = 0;
  for (auto _ : state) {
    route.requests.Increment();
    route.durations.Observe(std::chrono::duration<double>(duration(i++)).count());
  }
}
BENCHMARK(prometheus_counter_and_histogram)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
