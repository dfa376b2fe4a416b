// The admin listener through real loopback connections.
#include "framework/admin/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/status.hpp"
#include "http_client.hpp"

namespace {

using framework::Status;
using framework::admin::Listener;
using framework::admin::Metrics;

using testing_http::Client;
using testing_http::Response;

// Builds a bodiless request head. HTTP/1.1 keeps a connection open unless told otherwise, so a
// test can send several of these through one client, or join them into one string for pipelining.
std::string get(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: admin\r\n\r\n";
}

// Gives each test a running listener with default options, a Metrics object and a readiness check
// the test can steer. The check runs while the test thread waits in the client, so the fields it
// reads are shared and guarded by the mutex.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(Listener::Options{}); }

  // Tests with special options call this again. The old listener is destroyed before the new one
  // is built, so any port taken earlier from listener->port() is stale afterwards. A failed ASSERT
  // leaves only this function, not the test that called it.
  void start(Listener::Options options) {
    listener.reset();
    listener = std::make_unique<Listener>(std::move(options), metrics, [this] {
      const std::lock_guard lock(mutex);
      // Tested before the status is returned, so a set throws wins over whatever readiness holds.
      if (throws) throw std::runtime_error("boom");
      return readiness;
    });
    const Status started = listener->start();
    ASSERT_TRUE(started.ok()) << started.message();
    // The default options ask for port 0, which lets the system choose a free one. Clients need
    // the port really bound, so port() must not give back the 0.
    ASSERT_NE(listener->port(), 0);
  }

  // Sets both values under one lock, so that the check never sees a new status with an old throws.
  // Leaving out the second argument also ends an earlier throwing state.
  void set_readiness(Status status, bool throwing = false) {
    const std::lock_guard lock(mutex);
    readiness = std::move(status);
    throws = throwing;
  }

  Metrics metrics{"9.9.9", "cafe", std::array<unsigned, 2>{201, 203}};
  std::mutex mutex;
  Status readiness;
  bool throws = false;
  // Declared last and therefore destroyed first: the listener's check uses the mutex, readiness
  // and throws above, which must outlive it.
  std::unique_ptr<Listener> listener;
};

TEST_F(ListenerTest, AnswersEachPath) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string content_type;
    std::string body;  // "*": any non-empty body
  };
  const std::string plain = "text/plain; charset=utf-8";
  // The path is judged before the method: POST /nowhere gives 404, while POST /healthz, a known
  // path, gives 405. A query string does not change the match, but a trailing slash does.
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, plain, "ok"},
      {"GET", "/readyz", 200, plain, "ready"},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "*"},
      {"GET", "/metrics?name=x", 200, "text/plain; version=0.0.4; charset=utf-8", "*"},
      {"GET", "/", 404, plain, "not found"},
      {"GET", "/healthz/", 404, plain, "not found"},
      {"GET", "/Device/List", 404, plain, "not found"},
      {"POST", "/nowhere", 404, plain, "not found"},
      {"POST", "/healthz", 405, plain, "method not allowed"},
      {"DELETE", "/metrics", 405, plain, "method not allowed"},
      {"PUT", "/readyz", 405, plain, "method not allowed"},
  };
  Client client(listener->port());
  for (const Case& c : cases) {
    const Response r = client.exchange(get(c.method, c.target));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("content-type"), c.content_type) << c.method << " " << c.target;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.method << " " << c.target;
    if (c.body == "*") {
      EXPECT_FALSE(r.body.empty()) << c.target;
    } else {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    if (c.status == 405) {
      EXPECT_EQ(r.header("allow"), "GET, HEAD");
    }
  }
}

TEST_F(ListenerTest, MetricsAreTheScrape) {
  // Reported after the listener was built, so the count can only appear if the listener reads this
  // same Metrics object at the request.
  metrics.route("/Device/List").observe(200, std::chrono::milliseconds(1));
  Client client(listener->port());
  const Response r = client.exchange(get("GET", "/metrics"));
  // The newline belongs to the match: without it a value such as 10 would pass for 1.
  EXPECT_NE(r.body.find("device_registry_requests_total{route=\"/Device/List\",code=\"200\"} 1\n"),
            std::string::npos);
  EXPECT_NE(r.body.find("device_registry_build_info{revision=\"cafe\",version=\"9.9.9\"} 1\n"),
            std::string::npos);
}

TEST_F(ListenerTest, HeadIsGetWithoutTheBody) {
  Client client(listener->port());
  // The head announces the 2 bytes of "ok" although none follow, so the client has to be told not
  // to wait for a body.
  const Response r = client.exchange(get("HEAD", "/healthz"), true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "2");
  // The connection goes on with the next answer right after the head.
  EXPECT_EQ(client.exchange(get("GET", "/readyz")).body, "ready");
}

TEST_F(ListenerTest, NotReadyGivesTheReasonLine) {
  struct Case {
    Status status;
    bool throws;
    std::string body;
  };
  // Only the first line of a message is given, and a control byte is written out: byte 1 becomes
  // the four characters \x01. An empty message still yields a text, and an exception is reported
  // with its what() after a prefix.
  const std::vector<Case> cases = {
      {Status::failure("nats: disconnected"), false, "nats: disconnected"},
      {Status::failure("database: Can't connect to server on '127.0.0.1'"), false,
       "database: Can't connect to server on '127.0.0.1'"},
      {Status::failure("draining\nsince 10:00"), false, "draining"},
      {Status::failure("bad\x01text"), false, "bad\\x01text"},
      {Status::failure(""), false, "not ready"},
      {Status{}, true, "readiness check: boom"},
  };
  Client client(listener->port());
  for (const Case& c : cases) {
    // The status changes between requests on one client, so each answer must come from running the
    // check anew, not from a remembered result.
    set_readiness(c.status, c.throws);
    const Response r = client.exchange(get("GET", "/readyz"));
    EXPECT_EQ(r.status, 503) << c.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
  }
  // The last case left the check throwing; this call clears that along with the status.
  set_readiness(Status{});
  EXPECT_EQ(client.exchange(get("GET", "/readyz")).status, 200);
  // Liveness does not depend on readiness.
  set_readiness(Status::failure("draining"));
  EXPECT_EQ(client.exchange(get("GET", "/healthz")).status, 200);
}

TEST_F(ListenerTest, RefusesWhatItDoesNotServeAndClosesTheConnection) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The two body cases show that a body is refused whatever the path and method: POST /metrics
  // gives 413 here, not the 405 it gets without a body.
  const std::vector<Case> cases = {
      {"head over 8 KiB",
       "GET /healthz HTTP/1.1\r\nHost: admin\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       431},
      {"many small fields over 8 KiB",
       [] {
         std::string r = "GET /healthz HTTP/1.1\r\n";
         // Each field is only about 25 bytes, but 400 of them come to roughly 10,000, so the limit
         // must hold for the head as a whole and not just for a single field.
         for (int i = 0; i < 400; ++i) r += "X-F" + std::to_string(i) + ": aaaaaaaaaaaaaaaa\r\n";
         return r + "\r\n";
       }(),
       431},
      {"a body", "POST /metrics HTTP/1.1\r\nHost: admin\r\nContent-Length: 5\r\n\r\nhello", 413},
      {"a chunked body",
       "GET /healthz HTTP/1.1\r\nHost: admin\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       413},
      {"not HTTP", "HELLO\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    // A new client for each case, since the refusal ends the connection. The answer is read first
    // and the close checked after it, so the client must still receive the status.
    Client client(listener->port());
    client.send(c.request);
    const Response r = client.read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("connection"), "close") << c.name;
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
  // The listener serves on, a head just under the limit too, sent in pieces.
  Client client(listener->port());
  const std::string start = "GET /healthz HTTP/1.1\r\nX-Big: ";
  // Start, filler and the final 4 bytes of line ends add up to 8192 - 1 = 8191 bytes, one below
  // the limit.
  const std::string filler(8192 - start.size() - 4 - 1, 'a');
  client.send(start);
  client.send(filler.substr(0, 5000));
  client.send(filler.substr(5000) + "\r\n\r\n");
  EXPECT_EQ(client.read().status, 200);
}

TEST_F(ListenerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  Client client(listener->port());
  // All three requests go out before any answer is read, so the listener must keep the later ones
  // and answer them in turn.
  client.send(get("GET", "/healthz") + get("GET", "/readyz") + get("GET", "/nope"));
  EXPECT_EQ(client.read().body, "ok");
  EXPECT_EQ(client.read().body, "ready");
  EXPECT_EQ(client.read().status, 404);
  // HTTP/1.0 without keep-alive: one answer, then the close.
  Client once(listener->port());
  const Response r = once.exchange("GET /healthz HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(once.closed_by_server());
}

TEST_F(ListenerTest, AtTheLimitTheConnectionWaitingLongestMakesRoom) {
  Listener::Options options;
  options.max_connections = 2;
  start(options);
  Client first(listener->port());  // waits for its first request since it was taken
  Client second(listener->port());
  // Since this answer, second has been waiting for a shorter time than first, which has sent
  // nothing. That decides which of the two is closed when third arrives.
  EXPECT_EQ(second.exchange(get("GET", "/healthz")).status, 200);
  // Both are open: a third is taken and served all the same, and the first makes room.
  Client third(listener->port());
  EXPECT_EQ(third.exchange(get("GET", "/healthz")).status, 200);
  EXPECT_TRUE(first.closed_by_server());
  EXPECT_EQ(second.exchange(get("GET", "/readyz")).status, 200);
  EXPECT_EQ(third.exchange(get("GET", "/readyz")).status, 200);
}

TEST_F(ListenerTest, HealthChecksAreAnsweredBesideIdleAndSlowClients) {
  Listener::Options options;  // 16 connections at most
  // No time limit ends the other clients while the test runs: only making room can.
  options.idle_timeout = std::chrono::hours(1);
  options.request_timeout = std::chrono::hours(1);
  start(options);
  std::vector<std::unique_ptr<Client>> others;
  // Fills all 16 places: even clients stay silent, odd ones have sent a single byte. Holding them
  // in the vector keeps their connections open through the checks.
  for (int i = 0; i < 16; ++i) {
    others.push_back(std::make_unique<Client>(listener->port()));
    if (i % 2 == 1) others.back()->send("G");  // a head begun and never finished
  }
  for (int round = 0; round < 3; ++round) {
    Client check(listener->port());
    EXPECT_EQ(check.exchange(get("GET", "/healthz")).body, "ok") << round;
  }
  // The first of the others made room; the last ones were held open beside the checks and are
  // served now.
  EXPECT_TRUE(others.front()->closed_by_server());
  // Three rounds need at most three places, so even if each one pushed out a client, only
  // others[0] to others[2] would be gone.
  EXPECT_EQ(others[14]->exchange(get("GET", "/readyz")).body, "ready");
  // Completes the "G" sent earlier to "GET /metrics", which shows that the unfinished head was
  // kept.
  others[15]->send("ET /metrics HTTP/1.1\r\nHost: admin\r\n\r\n");
  EXPECT_EQ(others[15]->read().status, 200);
}

TEST_F(ListenerTest, ClosesIdleConnections) {
  Listener::Options options;
  options.idle_timeout = std::chrono::milliseconds(200);
  start(options);
  // One client never sends and the other has been answered; the idle limit must end both kinds of
  // waiting.
  Client silent(listener->port());
  Client served(listener->port());
  EXPECT_EQ(served.exchange(get("GET", "/healthz")).status, 200);
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(served.closed_by_server());
}

TEST_F(ListenerTest, StopClosesOpenConnections) {
  Client idle(listener->port());
  EXPECT_EQ(idle.exchange(get("GET", "/healthz")).status, 200);
  Client half(listener->port());
  half.send("GET /healthz HTTP/1.1\r\n");  // a head not finished
  // Open connections must not hold up the stop, whether they wait between requests or in the
  // middle of a head.
  listener->stop();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(half.closed_by_server());
  listener->stop();  // again: nothing to do
}

TEST_F(ListenerTest, StartFailuresNameTheAddressAndTheError) {
  const uint16_t taken = listener->port();
  struct Case {
    std::string address;
    uint16_t port;
    std::string message;
  };
  // Each message names the configured address and port, then the step and its error. Host names
  // are not resolved, 256 does not fit an address byte, and an empty address is not taken as
  // "any". The last three fail on the address, so port 9100 need not be free.
  const std::vector<Case> cases = {
      {"127.0.0.1", taken,
       "admin listener 127.0.0.1:" + std::to_string(taken) + ": bind: address already in use"},
      {"localhost", 9100, "admin listener localhost:9100: address: not an IP address"},
      {"127.0.0.256", 9100, "admin listener 127.0.0.256:9100: address: not an IP address"},
      {"", 9100, "admin listener :9100: address: not an IP address"},
  };
  for (const Case& c : cases) {
    Listener::Options options;
    options.address = c.address;
    options.port = c.port;
    Listener other(options, metrics, nullptr);
    const Status started = other.start();
    EXPECT_EQ(started.message(), c.message);
    EXPECT_EQ(other.port(), 0);
  }
  // The first listener still serves.
  Client client(taken);
  EXPECT_EQ(client.exchange(get("GET", "/healthz")).status, 200);
  // The message shows the configured port 0, not the one that was bound.
  EXPECT_EQ(listener->start().message(), "admin listener 127.0.0.1:0: already started");
}

TEST_F(ListenerTest, ServesOnIpv6Loopback) {
  // The address is accepted both bare and in brackets. Each listener ends with its pass of the
  // loop, before the next one starts.
  for (const std::string address : {"::1", "[::1]"}) {
    Listener::Options options;
    options.address = address;
    Listener v6(options, metrics, nullptr);
    const Status started = v6.start();
    // Skips only where the machine lacks the address; any other failure goes on to the ASSERT
    // below.
    if (started.failed() &&
        started.message().find("bind: cannot assign requested address") != std::string::npos) {
      GTEST_SKIP() << "no IPv6 loopback here: " << started.message();
    }
    ASSERT_TRUE(started.ok()) << started.message();
    Client client(v6.port(), true);
    EXPECT_EQ(client.exchange(get("GET", "/healthz")).body, "ok");
    EXPECT_EQ(client.exchange(get("GET", "/readyz")).body, "ready");  // no check: ready
  }
}

}  // namespace
