// Liveness: which orders of answered and unanswered requests count against the link, and the
// ping that decides once they do (here on a link never opened, whose pings all fail).
#include "framework/natsx/liveness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framework/natsx/link.hpp"

namespace {

using framework::natsx::Liveness;
using std::chrono::milliseconds;

// One request's outcome: sent this long after the test's start, answered or not.
struct Outcome {
  int sent_ms;
  bool answered;
};

TEST(NatsLiveness, OnlyAnUnansweredRequestAfterEveryAnsweredOneCounts) {
  struct Case {
    std::string name;
    std::vector<Outcome> outcomes;  // in the order they are told, not sent
    bool answered;
  };
  const Case cases[] = {
      {"none yet", {}, true},
      {"answered only", {{0, true}, {100, true}}, true},
      {"the only one unanswered", {{0, false}}, false},
      {"unanswered after answered", {{0, true}, {100, false}}, false},
      {"answered after unanswered", {{0, false}, {100, true}}, true},
      // A reply to a request sent later comes before the time-out of an earlier one.
      {"late time-out of an earlier request", {{100, true}, {0, false}}, true},
      {"late reply of an earlier request", {{100, false}, {0, true}}, false},
      {"unanswered again", {{0, false}, {100, true}, {200, false}}, false},
      // Sending times within 10 ms of the answered one recorded count as answered.
      {"within the grain", {{0, true}, {5, false}}, true},
  };
  const auto start = Liveness::Clock::now();
  for (const Case& c : cases) {
    framework::natsx::Connection link;
    Liveness liveness(link);
    for (const Outcome& o : c.outcomes) {
      const auto sent = start + milliseconds(o.sent_ms);
      o.answered ? liveness.answered(sent) : liveness.unanswered(sent);
    }
    EXPECT_EQ(liveness.requests_answered(), c.answered) << c.name;
    // While the requests are answered, the link is, without a ping.
    if (c.answered) {
      EXPECT_TRUE(liveness.link_answers()) << c.name;
    }
  }
}

TEST(NatsLiveness, UnansweredRequestsAndAFailedPingMakeTheLinkSilentUntilAReply) {
  framework::natsx::Connection link;  // never opened: every ping fails at once
  Liveness liveness(link, milliseconds(100), milliseconds(10));
  liveness.unanswered(Liveness::Clock::now());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (liveness.link_answers() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_FALSE(liveness.link_answers());
  EXPECT_FALSE(liveness.requests_answered());
  liveness.answered(Liveness::Clock::now());
  EXPECT_TRUE(liveness.requests_answered());
  EXPECT_TRUE(liveness.link_answers());
}

}  // namespace
