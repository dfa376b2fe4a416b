/*
 * Checks the coloured line written for an answered request, and the choice of the client address
 * shown for it. The layout tests pass a filled RequestLine to format_request_line and compare the
 * whole string, escape codes and padding included, so a change to any column breaks them. The
 * colour and padding helpers are also tested on their own, which helps to tell a wrong colour or
 * width from a wrong layout.
 */
#include "framework/web/request_line.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using framework::web::client_address;
using framework::web::format_request_line;
using framework::web::RequestLine;

const std::string kReset = "\x1b[0m";

TEST(ClientAddress, FirstForwardedItemElseThePeer) {
  struct Case {
    std::string forwarded_for;
    std::string peer;
    std::string client;
  };
  const std::vector<Case> cases = {
      {"", "127.0.0.1", "127.0.0.1"},
      {"10.1.2.3", "127.0.0.1", "10.1.2.3"},
      {"10.1.2.3, 10.0.0.1", "127.0.0.1", "10.1.2.3"},
      {"10.1.2.3:5555,10.0.0.1", "127.0.0.1", "10.1.2.3"},
      {"[2001:db8::1]:443", "127.0.0.1", "2001:db8::1"},
      {"2001:db8::1", "127.0.0.1", "2001:db8::1"},  // a bare IPv6 address has no port
      {"[2001:db8::1]", "127.0.0.1", "[2001:db8::1]"},
      {"proxy.example", "::1", "proxy.example"},
      {"host:", "127.0.0.1", "host"},
      {",10.0.0.1", "127.0.0.1", "127.0.0.1"},  // the first item is empty
      {" 10.1.2.3", "127.0.0.1", " 10.1.2.3"},  // taken as it is, blanks included
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_address(c.forwarded_for, c.peer), c.client) << c.forwarded_for;
  }
}

TEST(RequestLine, LaysOutTheFieldsWithColours) {
  struct Case {
    RequestLine line;
    std::string text;
  };
  using std::chrono::nanoseconds;
  // The braces fill RequestLine by position: client, status, duration, method, path and matched
  // route, where an empty route prints as nomatch. The client is padded to 15 characters, the
  // duration to 13, the method to 7 and the path to 3. So "/a" gets one blank before the three
  // that precede "r:", and PROPFIND, with 8 letters, overruns its column uncut.
  const std::vector<Case> cases = {
      {{"127.0.0.1", 200, nanoseconds(1234567), "GET", "/Device/List", "/Device/List"},
       "|      127.0.0.1|\x1b[97;42m 200 " + kReset +
           "|   1.234567ms|   match|\x1b[97;44m GET     " + kReset +
           " /Device/List   r:/Device/List"},
      {{"10.0.0.1", 404, nanoseconds(512), "POST", "/x", ""},
       "|       10.0.0.1|\x1b[97;43m 404 " + kReset +
           "|        512ns| nomatch|\x1b[97;46m POST    " + kReset + " /x "},
      {{"::1", 405, nanoseconds(1500), "FOO", "/", ""},
       "|            ::1|\x1b[97;43m 405 " + kReset + "|        1.5µs| nomatch|" + kReset +
           " FOO     " + kReset + " /  "},
      {{"127.0.0.1", 500, nanoseconds(2000001000), "PROPFIND", "/中文", ""},
       "|      127.0.0.1|\x1b[97;41m 500 " + kReset + "|    2.000001s| nomatch|" + kReset +
           " PROPFIND " + kReset + " /中文"},
      {{"127.0.0.1", 301, nanoseconds(1), "OPTIONS", "/a", "/a"},
       "|      127.0.0.1|\x1b[90;47m 301 " + kReset +
           "|          1ns|   match|\x1b[90;47m OPTIONS " + kReset + " /a    r:/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_request_line(c.line), c.text);
}

// What the request supplies cannot end the line or colour it: its control bytes are written as
// \xHH and padded as written, while the line's own colours stay.
TEST(RequestLine, EscapesControlBytesOfTheRequest) {
  struct Case {
    RequestLine line;
    std::string text;
  };
  using std::chrono::nanoseconds;
  // Escaping comes before padding: "1\r\n\x1b" grows to 13 characters and gets two blanks to reach
  // 15. A tab is the exception among the control bytes used here; it passes unchanged and counts
  // as one character.
  const std::vector<Case> cases = {
      {{"127.0.0.1", 200, nanoseconds(1), "GET",
        "/Device/List\n2026/12/31 13:00:00.000 \x1b[1;35m[C]\x1b[0m FORGED", ""},
       "|      127.0.0.1|\x1b[97;42m 200 " + kReset +
           "|          1ns| nomatch|\x1b[97;44m GET     " + kReset +
           R"( /Device/List\x0a2026/12/31 13:00:00.000 \x1b[1;35m[C]\x1b[0m FORGED)"},
      {{"1\r\n\x1b", 200, nanoseconds(1), "GET", "/\x7f", "/"},
       "|  1\\x0d\\x0a\\x1b|\x1b[97;42m 200 " + kReset +
           "|          1ns|   match|\x1b[97;44m GET     " + kReset + " /\\x7f   r:/"},
      {{"a\tb", 200, nanoseconds(1), "GE\x01", "/\t", ""},
       "|            a\tb|\x1b[97;42m 200 " + kReset + "|          1ns| nomatch|" + kReset +
           " GE\\x01  " + kReset + " /\t "},
  };
  for (const auto& c : cases) EXPECT_EQ(format_request_line(c.line), c.text);
}

TEST(RequestLine, ColoursEveryMethodOfTheTable) {
  struct Case {
    std::string method;
    std::string colour;
  };
  // The lookup is exact, so lower-case "get" is treated like a method without a colour and gets
  // the plain reset.
  const std::vector<Case> cases = {
      {"GET", "\x1b[97;44m"},     {"POST", "\x1b[97;46m"},  {"PUT", "\x1b[97;43m"},
      {"DELETE", "\x1b[97;41m"},  {"PATCH", "\x1b[97;42m"}, {"HEAD", "\x1b[97;45m"},
      {"OPTIONS", "\x1b[90;47m"}, {"TRACE", kReset},        {"get", kReset},
  };
  for (const auto& c : cases) EXPECT_EQ(framework::web::method_colour(c.method), c.colour);
  // These values sit at the edges of the ranges. Anything below 200 or from 500 up shares one
  // colour, so 199 and 600 look the same as a 500.
  EXPECT_EQ(framework::web::status_colour(199), "\x1b[97;41m");
  EXPECT_EQ(framework::web::status_colour(299), "\x1b[97;42m");
  EXPECT_EQ(framework::web::status_colour(399), "\x1b[90;47m");
  EXPECT_EQ(framework::web::status_colour(499), "\x1b[97;43m");
  EXPECT_EQ(framework::web::status_colour(600), "\x1b[97;41m");
}

TEST(RequestLine, PadsByCodePoints) {
  struct Case {
    std::string text;
    std::size_t width;
    bool left;
    std::string padded;
  };
  // Width counts code points, not bytes: "1.5µs" takes 6 bytes in UTF-8 but 5 code points, so
  // width 7 adds two blanks. With left set the text comes first and the blanks follow.
  const std::vector<Case> cases = {
      {"ab", 4, false, "  ab"},           {"ab", 4, true, "ab  "},
      {"中文", 4, false, "  中文"},       {"1.5µs", 7, false, "  1.5µs"},
      {"\xff\xfe", 3, true, "\xff\xfe "},  // invalid bytes count one each
      {"toolong", 3, false, "toolong"},
  };
  for (const auto& c : cases) {
    std::string out;
    framework::web::append_padded(out, c.text, c.width, c.left);
    EXPECT_EQ(out, c.padded) << c.text;
  }
}

}  // namespace
