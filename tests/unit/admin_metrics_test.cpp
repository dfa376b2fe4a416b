// The metrics as a scraper sees them: the exposition text after a known sequence of reports.
#include "framework/admin/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/admin/process.hpp"

namespace {

using framework::admin::DbConnections;
using framework::admin::Metrics;
using framework::admin::Verification;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The samples of an exposition: "name{labels}" -> value text, and the names given a # TYPE.
struct Exposition {
  // The key is the series text exactly as written, so a lookup must give the labels in the order
  // of the exposition. If a series came twice, the later value would replace the earlier one.
  std::map<std::string, std::string> samples;
  // A vector, not a set, so that a family typed twice stays visible to EveryFamilyIsTypedOnce.
  std::vector<std::string> typed;

  explicit Exposition(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("# TYPE ")) {
        // Cuts the name out between the 7 characters of the prefix and the next space: in "# TYPE
        // a_total counter" that space is at 14, so 14 - 7 = 7 characters, "a_total", are kept.
        typed.push_back(line.substr(7, line.find(' ', 7) - 7));
        continue;
      }
      if (line.empty() || line.front() == '#') continue;
      // Searched from the end because a label value may itself contain spaces: a{b="c d"} 1 must
      // split before the 1. This relies on samples without a timestamp, which would otherwise be
      // taken for the value.
      const std::size_t space = line.rfind(' ');
      samples[line.substr(0, space)] = line.substr(space + 1);
    }
  }

  // Keeps a missing series apart from one at "0". Compared with a string, an empty optional is
  // unequal, so a missing series fails an EXPECT_EQ instead of passing.
  std::optional<std::string> value(const std::string& series) const {
    auto found = samples.find(series);
    if (found == samples.end()) return std::nullopt;
    return found->second;
  }
  double number(const std::string& series) const {
    const std::optional<std::string> text = value(series);
    // Throwing ends the test with the name of the series, so a missing one cannot slip through a
    // comparison as some default number.
    if (!text) throw std::runtime_error("no series " + series);
    return std::stod(*text);
  }
  // Compares by prefix, so a family is found whatever its labels; a longer name beginning with the
  // same text would match too.
  bool has_family(std::string_view prefix) const {
    for (const auto& [series, value] : samples) {
      if (series.starts_with(prefix)) return true;
    }
    return false;
  }
};

class MetricsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so all counts start at zero. The two extra
  // codes are ones the tests report on routes.
  Metrics metrics{"1.2.3", "abc123", std::array<unsigned, 2>{201, 203}};

  // Parses a fresh scrape at each call. An Exposition is a snapshot: reports made after it do not
  // show in it.
  Exposition scrape() { return Exposition(metrics.scrape()); }
};

TEST_F(MetricsTest, CountsRequestsByRouteAndCodeWithTheirDurations) {
  // This reference is used after another route has been added, so adding routes must not move the
  // existing ones.
  Metrics::Route& list = metrics.route("/Device/List");
  Metrics::Route& add = metrics.route("/Device/Add");
  list.observe(200, microseconds(100));
  list.observe(200, milliseconds(1));
  list.observe(200, seconds(2));
  list.observe(203, microseconds(700));
  list.observe(418, microseconds(300));  // not a usual code: counted all the same
  list.observe(418, microseconds(300));
  add.observe(201, milliseconds(3));
  metrics.unmatched().observe(404, microseconds(50));
  metrics.unmatched().observe(404, microseconds(50));

  const Exposition e = scrape();
  // Buckets are cumulative. For /Device/List the 100 us request is within 0.00025, the two of 300
  // us bring 0.0005 to 3, those of 700 us and 1 ms bring 0.001 to 5, and the one of 2 s first
  // counts at 2.5, making 6. Code 500 is listed at 0 although never reported, while 418 appears
  // once it has been.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {R"(device_registry_requests_total{route="/Device/List",code="200"})", "3"},
      {R"(device_registry_requests_total{route="/Device/List",code="203"})", "1"},
      {R"(device_registry_requests_total{route="/Device/List",code="418"})", "2"},
      {R"(device_registry_requests_total{route="/Device/List",code="500"})", "0"},
      {R"(device_registry_requests_total{route="/Device/Add",code="201"})", "1"},
      {R"(device_registry_requests_total{route="/Device/Add",code="200"})", "0"},
      {R"(device_registry_requests_total{route="unmatched",code="404"})", "2"},
      {R"(device_registry_request_duration_seconds_count{route="/Device/List"})", "6"},
      {R"(device_registry_request_duration_seconds_bucket{route="/Device/List",le="0.00025"})",
       "1"},
      {R"(device_registry_request_duration_seconds_bucket{route="/Device/List",le="0.0005"})", "3"},
      {R"(device_registry_request_duration_seconds_bucket{route="/Device/List",le="0.001"})", "5"},
      {R"(device_registry_request_duration_seconds_bucket{route="/Device/List",le="1"})", "5"},
      {R"(device_registry_request_duration_seconds_bucket{route="/Device/List",le="2.5"})", "6"},
      {R"(device_registry_request_duration_seconds_bucket{route="/Device/List",le="+Inf"})", "6"},
      {R"(device_registry_request_duration_seconds_count{route="/Device/Add"})", "1"},
      {R"(device_registry_request_duration_seconds_count{route="unmatched"})", "2"},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(e.value(series), value) << series;
  }
  // Compares with a tolerance of a few units in the last place, as floating-point sums can differ
  // slightly with the order of adding and with the conversion to text.
  EXPECT_DOUBLE_EQ(
      e.number(R"(device_registry_request_duration_seconds_sum{route="/Device/List"})"),
      0.0001 + 0.001 + 2 + 0.0007 + 0.0003 + 0.0003);
  // Series of a route that no request reached exist from the start, at zero.
  metrics.route("/ControlGroup/List");
  EXPECT_EQ(
      scrape().value(R"(device_registry_requests_total{route="/ControlGroup/List",code="200"})"),
      "0");
}

// Compares addresses, not labels: one path must always lead to the same counters, or its requests
// would be split. The unmatched route is simply the one labelled "unmatched".
TEST_F(MetricsTest, TheSameRouteForTheSamePath) {
  Metrics::Route& first = metrics.route("/Device/List");
  EXPECT_EQ(&first, &metrics.route("/Device/List"));
  EXPECT_NE(&first, &metrics.route("/Device/Add"));
  EXPECT_EQ(&metrics.unmatched(), &metrics.route("unmatched"));
  EXPECT_EQ(metrics.unmatched().label(), "unmatched");
}

// Which bucket a duration falls in: each bucket holds what is at most its bound.
TEST_F(MetricsTest, PlacesDurationsInTheirBuckets) {
  struct Case {
    nanoseconds took;
    std::string first_bucket;   // the smallest le that counts it
    std::string bucket_before;  // the le just below it ("" when it is the first)
  };
  // The bounds are inclusive: 250 us still falls in 0.00025, and one nanosecond more moves it to
  // 0.0005. Likewise 10 s is in the bucket of 10, and one nanosecond over it only in +Inf.
  // Negative durations count in the first bucket.
  const std::vector<Case> cases = {
      {nanoseconds(-5), "0.00025", ""},
      {nanoseconds(0), "0.00025", ""},
      {microseconds(250), "0.00025", ""},
      {nanoseconds(250001), "0.0005", "0.00025"},
      {microseconds(2500), "0.0025", "0.001"},
      {seconds(10), "10", "5"},
      {nanoseconds(10'000'000'001), "+Inf", "10"},
      {seconds(3600), "+Inf", "10"},
  };
  for (const Case& c : cases) {
    // New metrics for each case, so that a bucket can hold only this one observation and reads
    // exactly 0 or 1.
    Metrics fresh("v", "r");
    fresh.route("/r").observe(200, c.took);
    const Exposition e(fresh.scrape());
    // Ends inside the open quote of le; the bound and the closing characters are added at each
    // lookup.
    const std::string bucket = R"(device_registry_request_duration_seconds_bucket{route="/r",le=")";
    EXPECT_EQ(e.value(bucket + c.first_bucket + "\"}"), "1") << c.took.count();
    // Since buckets are cumulative, a 1 alone would also be found in every larger bucket. The 0
    // just below proves that this is the smallest: 2500 us gives 1 at 0.0025 and 0 at 0.001.
    if (!c.bucket_before.empty()) {
      EXPECT_EQ(e.value(bucket + c.bucket_before + "\"}"), "0") << c.took.count();
    }
  }
  // A negative duration adds nothing to the sum.
  Metrics fresh("v", "r");
  fresh.route("/r").observe(200, nanoseconds(-5));
  EXPECT_EQ(Exposition(fresh.scrape())
                .value(R"(device_registry_request_duration_seconds_sum{route="/r"})"),
            "0");
}

TEST_F(MetricsTest, ObservationsFromTwoThreadsAreAllCounted) {
  Metrics::Route& route = metrics.route("/Device/List");
  constexpr int kEach = 100000;
  auto work = [&route] {
    // Every tenth observation, starting with i = 0, reports 599, so both threads may bring in that
    // code at the same moment. Each thread makes 10,000 of them and 90,000 with 200, which gives
    // totals of 20,000 and 180,000.
    for (int i = 0; i < kEach; ++i) route.observe(i % 10 == 0 ? 599 : 200, microseconds(i % 900));
  };
  std::thread a(work);
  std::thread b(work);
  // Both threads must have ended before the scrape, or the exact totals below would not hold.
  a.join();
  b.join();
  const Exposition e = scrape();
  EXPECT_EQ(e.value(R"(device_registry_requests_total{route="/Device/List",code="200"})"),
            std::to_string(2 * kEach * 9 / 10));
  EXPECT_EQ(e.value(R"(device_registry_requests_total{route="/Device/List",code="599"})"),
            std::to_string(2 * kEach / 10));
  EXPECT_EQ(e.value(R"(device_registry_request_duration_seconds_count{route="/Device/List"})"),
            std::to_string(2 * kEach));
}

TEST_F(MetricsTest, CountsVerificationsUserLogsAndTheLinkAndPoolEvents) {
  metrics.verification(Verification::Accepted, milliseconds(1));
  metrics.verification(Verification::Accepted, milliseconds(2));
  // Outcomes share one duration histogram: 400 us is within 0.0005, the 1 ms and 2 ms ones bring
  // the count to 3 by 2.5, and only the 5 bucket takes in these 3 s.
  metrics.verification(Verification::Timeout, seconds(3));
  metrics.verification(Verification::NoResponders, microseconds(400));
  metrics.user_log(true);
  metrics.user_log(true);
  metrics.user_log(false);
  metrics.nats_connected(true);
  metrics.nats_reconnected();
  metrics.nats_reconnected();
  metrics.db_wait();
  metrics.db_statement_wait(4);
  metrics.db_statement_gave_up(2);
  metrics.db_error();
  metrics.db_error();
  metrics.db_error();
  metrics.db_connections_retired(Metrics::Retired::Lifetime, 5);
  // Without a number one connection is counted, as the expected 1 for cannot_serve shows.
  metrics.db_connections_retired(Metrics::Retired::CannotServe);

  const Exposition e = scrape();
  // Outcomes that never occurred are listed at 0. The account service reads 1 here although the
  // test has not reported on it yet.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {R"(device_registry_verifications_total{outcome="accepted"})", "2"},
      {R"(device_registry_verifications_total{outcome="refused"})", "0"},
      {R"(device_registry_verifications_total{outcome="timeout"})", "1"},
      {R"(device_registry_verifications_total{outcome="no_responders"})", "1"},
      {R"(device_registry_verifications_total{outcome="error"})", "0"},
      {"device_registry_verification_duration_seconds_count", "4"},
      {R"(device_registry_verification_duration_seconds_bucket{le="0.0005"})", "1"},
      {R"(device_registry_verification_duration_seconds_bucket{le="2.5"})", "3"},
      {R"(device_registry_verification_duration_seconds_bucket{le="5"})", "4"},
      {R"(device_registry_user_logs_total{outcome="published"})", "2"},
      {R"(device_registry_user_logs_total{outcome="failed"})", "1"},
      {"device_registry_nats_connected", "1"},
      {"device_registry_account_service_answering", "1"},
      {"device_registry_nats_reconnects_total", "2"},
      {"device_registry_db_waits_total", "1"},
      {"device_registry_db_statement_waits_total", "4"},
      {"device_registry_db_statement_gave_up_total", "2"},
      {"device_registry_db_errors_total", "3"},
      {R"(device_registry_db_retired_connections_total{reason="lifetime"})", "5"},
      {R"(device_registry_db_retired_connections_total{reason="cannot_serve"})", "1"},
      {R"(device_registry_build_info{revision="abc123",version="1.2.3"})", "1"},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(e.value(series), value) << series;
  }
  // These two are states, not counts: a later report replaces the value, so both can go back to 0.
  metrics.nats_connected(false);
  metrics.account_service_answering(false);
  EXPECT_EQ(scrape().value("device_registry_nats_connected"), "0");
  EXPECT_EQ(scrape().value("device_registry_account_service_answering"), "0");
}

TEST_F(MetricsTest, ReadsTheProvidersAtEachScrape) {
  // Without providers their series are left out.
  Exposition before = scrape();
  EXPECT_FALSE(before.has_family("device_registry_db_connections"));
  EXPECT_FALSE(before.has_family("device_registry_http_connections"));

  // The order is open, in use, idle, as the expected values show. The providers below refer to
  // these locals, while metrics outlives them, so no scrape may run after the test body ends.
  DbConnections pool{5, 3, 2};
  std::size_t http = 7;
  // Captured by reference, so the assignments further down reach the next scrape without setting
  // the provider again.
  metrics.set_db_connections([&pool] { return pool; });
  metrics.set_http_connections([&http] { return http; });
  Exposition e = scrape();
  EXPECT_EQ(e.value(R"(device_registry_db_connections{state="open"})"), "5");
  EXPECT_EQ(e.value(R"(device_registry_db_connections{state="in_use"})"), "3");
  EXPECT_EQ(e.value(R"(device_registry_db_connections{state="idle"})"), "2");
  EXPECT_EQ(e.value("device_registry_http_connections"), "7");

  // Falling values must show as they are: nothing is added up or kept from the scrape before.
  pool = {1, 0, 1};
  http = 0;
  e = scrape();
  EXPECT_EQ(e.value(R"(device_registry_db_connections{state="open"})"), "1");
  EXPECT_EQ(e.value("device_registry_http_connections"), "0");

  // A provider that throws leaves its own series out, nothing else.
  metrics.set_db_connections([]() -> DbConnections { throw std::runtime_error("pool gone"); });
  e = scrape();
  EXPECT_FALSE(e.has_family("device_registry_db_connections"));
  EXPECT_EQ(e.value("device_registry_http_connections"), "0");
  EXPECT_TRUE(e.value("device_registry_nats_connected"));
}

// The CPU time this process has used, by the clock the metric reads.
double process_cpu_seconds() {
  timespec used{};
  // An EXPECT, since a fatal ASSERT does not compile in a function that returns a value.
  EXPECT_EQ(clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used), 0);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

TEST_F(MetricsTest, DescribesTheProcess) {
  // Reading the clock on both sides of the scrape gives bounds that hold however fast the machine
  // is: process CPU time never runs backwards, so the metric must lie between them.
  const double cpu_before = process_cpu_seconds();
  const Exposition e = scrape();
  const double cpu_after = process_cpu_seconds();
  EXPECT_GT(e.number("process_resident_memory_bytes"), 0);
  EXPECT_GT(e.number("process_virtual_memory_bytes"), e.number("process_resident_memory_bytes"));
  // The CPU time of the moment of the scrape, to far less than a scheduler tick (10 ms); the
  // exposition's decimal text may differ from it in the last of its digits.
  const double cpu = e.number("process_cpu_seconds_total");
  EXPECT_GE(cpu, cpu_before - 1e-9);
  EXPECT_LE(cpu, cpu_after + 1e-9);
  EXPECT_GE(e.number("process_open_fds"), 3);  // standard input, output and error at least
  const auto now = static_cast<double>(std::time(nullptr));
  const double started = e.number("process_start_time_seconds");
  // The value must be Unix time in seconds. A start time counted from boot would be far too small.
  EXPECT_GT(started, 1.5e9);
  // std::time gives whole seconds while the start may have a fraction: a start at 100.7 can be
  // compared with a now of 100, hence the 1 added.
  EXPECT_LE(started, now + 1);
}

TEST_F(MetricsTest, EveryFamilyIsTypedOnce) {
  metrics.route("/Device/List").observe(200, microseconds(1));
  // Families with a provider are left out until one is set, so both are needed for the full list
  // below.
  metrics.set_db_connections([] { return DbConnections{}; });
  metrics.set_http_connections([] { return std::size_t{0}; });
  const Exposition e = scrape();
  std::set<std::string> seen;
  for (const std::string& name : e.typed) {
    // insert gives false in second when the name is already there, which means a repeated # TYPE
    // line.
    EXPECT_TRUE(seen.insert(name).second) << name << " typed twice";
  }
  // Checks one way only: each of these families must be present, and further ones in the
  // exposition are allowed.
  for (const char* name : {"device_registry_requests_total",
                           "device_registry_request_duration_seconds",
                           "device_registry_verifications_total",
                           "device_registry_verification_duration_seconds",
                           "device_registry_user_logs_total",
                           "device_registry_nats_connected",
                           "device_registry_account_service_answering",
                           "device_registry_nats_reconnects_total",
                           "device_registry_db_connections",
                           "device_registry_db_waits_total",
                           "device_registry_db_statement_waits_total",
                           "device_registry_db_statement_gave_up_total",
                           "device_registry_db_errors_total",
                           "device_registry_db_retired_connections_total",
                           "device_registry_http_connections",
                           "device_registry_build_info",
                           "process_resident_memory_bytes",
                           "process_cpu_seconds_total",
                           "process_open_fds",
                           "process_start_time_seconds"}) {
    EXPECT_TRUE(seen.contains(name)) << name;
  }
}

}  // namespace
