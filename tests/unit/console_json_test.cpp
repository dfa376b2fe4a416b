// JSON log lines: the object's layout, the escaping of outside bytes, the time form, and which
// levels a threshold keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "framework/log/console.hpp"

namespace {

using framework::log::JsonLine;
using framework::log::Level;
using namespace std::string_literals;

// The line without its "time" member, which the cases cannot know.
std::string without_time(const std::string& line) {
  // Both text searches below start after this head, so the quote found at 21 is the one that
  // closes the time value.
  const std::string head = R"({"time":")";
  EXPECT_EQ(line.substr(0, head.size()), head) << line;
  const std::size_t end = line.find('"', head.size());
  EXPECT_EQ(end, head.size() + 27) << line;  // YYYY-MM-DDThh:mm:ss.uuuuuuZ
  // Skips the closing quote and the comma after it, then puts the opening brace back:
  // {"time":"...","level":... becomes {"level":.... Without a closing quote only "{" is returned,
  // so the caller's comparison fails too. A trailing newline in the line is kept.
  std::string rest = "{";
  if (end != std::string::npos) rest.append(line, end + 2);
  return rest;
}

TEST(JsonLine, LevelMessageAndMembersInOrder) {
  struct Case {
    Level level;
    // A std::string rather than a const char*, so that the case with a zero byte reaches JsonLine
    // with its length of one instead of ending as an empty message.
    std::string message;
    std::string expected;
  } cases[] = {
      {Level::Debug, "request", R"({"level":"debug","msg":"request"})"},
      {Level::Informational, "nats OK！", R"({"level":"info","msg":"nats OK！"})"},
      {Level::Warning, "w", R"({"level":"warning","msg":"w"})"},
      {Level::Error, "e", R"({"level":"error","msg":"e"})"},
      {Level::Critical, "c", R"({"level":"critical","msg":"c"})"},
      {Level::Emergency, "m", R"({"level":"emergency","msg":"m"})"},
      // Outside bytes: quotes, backslashes, control bytes, colour codes, invalid UTF-8.
      {Level::Error, "a\"b\\c\nd\te\x01\x1b[0m\xff\xc3",
       R"({"level":"error","msg":"a\"b\\c\nd\te\u0001\u001b[0m\ufffd\ufffd"})"},
      {Level::Error, "\x00"s, R"({"level":"error","msg":"\u0000"})"},
  };
  for (const auto& c : cases) {
    JsonLine line(c.level, c.message);
    std::string got = line.finish();
    ASSERT_EQ(got.back(), '\n');
    got.pop_back();
    // One entry must be one physical line. The case with a newline in its message proves that it
    // comes out as the two characters \n.
    EXPECT_EQ(got.find('\n'), std::string::npos) << got;
    EXPECT_EQ(without_time(got), c.expected);
  }
}

TEST(JsonLine, EveryKindOfMember) {
  JsonLine line(Level::Debug, "statement");
  line.text("sql", "SELECT `a` FROM `t` WHERE `x` = ?").boolean("ok", true).boolean("no", false);
  // INT64_MIN has no positive counterpart in 64 bits, so writing it by negating first would
  // overflow.
  line.integer("status", 200).integer("low", INT64_MIN).null("route");
  line.begin_array("args").element(int64_t{5}).element("x\x02\xfe").element(int64_t{-1});
  line.end_array().begin_array("none").end_array();
  EXPECT_EQ(without_time(line.finish()),
            R"({"level":"debug","msg":"statement","sql":"SELECT `a` FROM `t` WHERE `x` = ?",)"
            R"("ok":true,"no":false,"status":200,"low":-9223372036854775808,"route":null,)"
            R"("args":[5,"x\u0002\ufffd",-1],"none":[]})"
            "\n");
}

TEST(JsonLine, SecondsAreExactToTheNanosecond) {
  using std::chrono::nanoseconds;
  struct Case {
    // The fraction is padded to nine digits: 61000000005 is 61 s and 5 ns, so 61.000000005. For
    // -1500000000 both quotient and remainder are negative, yet the sign may appear just once, in
    // front.
    nanoseconds value;
    std::string expected;
  } cases[] = {
      {nanoseconds(0), "0.000000000"},
      {nanoseconds(1), "0.000000001"},
      {nanoseconds(1234567), "0.001234567"},
      {nanoseconds(61000000005), "61.000000005"},
      {nanoseconds(-1500000000), "-1.500000000"},
  };
  for (const auto& c : cases) {
    JsonLine line(Level::Debug, "d");
    line.seconds("duration", c.value);
    EXPECT_EQ(without_time(line.finish()),
              R"({"level":"debug","msg":"d","duration":)" + c.expected + "}\n");
  }
}

TEST(JsonLine, TimeIsUtcWithMicroseconds) {
  struct Case {
    // 64 bits are needed: 253402300799, the last second of year 9999, does not fit in 32.
    // 951782400 falls on the leap day of 2000, a century year that has one.
    int64_t seconds;
    long nanoseconds;
    const char* expected;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00.000000Z"},
      {1700000000, 123456789, "2023-11-14T22:13:20.123456Z"},
      {951782400, 999999999, "2000-02-29T00:00:00.999999Z"},  // cut, not rounded
      {253402300799, 1000, "9999-12-31T23:59:59.000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framework::log::rfc3339_utc(c.seconds, c.nanoseconds), c.expected);
  }
}

TEST(LogOutput, ThresholdKeepsItsLevelAndTheMoreSevere) {
  const Level all[] = {Level::Emergency, Level::Critical,      Level::Error,
                       Level::Warning,   Level::Informational, Level::Debug};
  // Smaller level numbers are more severe. With Warning as threshold, Emergency, Critical, Error
  // and Warning stay enabled, while Informational and Debug are left out.
  for (const Level threshold : all) {
    framework::log::set_output({threshold, framework::log::Format::Json});
    EXPECT_TRUE(framework::log::json_lines());
    for (const Level level : all) {
      EXPECT_EQ(framework::log::enabled(level),
                static_cast<int>(level) <= static_cast<int>(threshold))
          << static_cast<int>(threshold) << " " << static_cast<int>(level);
    }
    // A notice of a level left out is not made at all.
    EXPECT_EQ(framework::log::format_notice(Level::Warning, "n").empty(),
              !framework::log::enabled(Level::Warning));
  }
  // The output setting outlives this test, so the defaults, text with Debug enabled, are put back.
  // The loop uses EXPECT, which carries on after a failure; an ASSERT there could return before
  // this reset.
  framework::log::set_output({});
  EXPECT_FALSE(framework::log::json_lines());
  EXPECT_TRUE(framework::log::enabled(Level::Debug));
  // Text again: the notice is an entry as before.
  EXPECT_NE(framework::log::format_notice(Level::Warning, "n").find("\x1b[1;33m[W]\x1b[0m  n\n"),
            std::string::npos);
}

}  // namespace
