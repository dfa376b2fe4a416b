// The console texts of the NATS link: request errors, first-connection stops, asynchronous
// error lines.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "framework/natsx/errors.hpp"
#include "loopback_port.hpp"

namespace {

using framework::natsx::async_error_line;
using framework::natsx::async_error_text;
using framework::natsx::connect_error_text;
using framework::natsx::ServerUrl;
using framework::natsx::status_text;

// Uses a numeric address, so no name lookup can fail and turn the expected text into the "cannot
// resolve" one.
ServerUrl local(int port) {
  return ServerUrl{"nats://127.0.0.1:" + std::to_string(port), "nats", "127.0.0.1", port, false};
}

// These texts are fixed per status and need no detail from the library.
TEST(StatusText, RequestFailures) {
  EXPECT_EQ(status_text(NATS_TIMEOUT), "nats: timeout");
  EXPECT_EQ(status_text(NATS_NO_RESPONDERS), "nats: no responders available for request");
  EXPECT_EQ(status_text(NATS_CONNECTION_CLOSED), "nats: connection closed");
  EXPECT_EQ(status_text(NATS_INSUFFICIENT_BUFFER), "nats: outbound buffer limit exceeded");
  EXPECT_EQ(status_text(NATS_SLOW_CONSUMER), "nats: slow consumer, messages dropped");
}

struct ConnectCase {
  const char* name;
  natsStatus status;
  std::string detail;  // as nats_GetLastError gives it
  std::string text;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const ConnectCase& c, std::ostream* os) {
  *os << c.name;
}

class ConnectErrorTest : public testing::TestWithParam<ConnectCase> {};

// Checks that the message is built from the status and the library's detail together:
// NATS_PROTOCOL_ERROR appears twice in the table with different texts.
TEST_P(ConnectErrorTest, NamesTheCause) {
  const ConnectCase& c = GetParam();
  // Nothing was listening on this port a moment ago, so the URL stands for a server that is down.
  EXPECT_EQ(connect_error_text(c.status, c.detail, local(free_loopback_port())), c.text);
}

// The "(conn.c:...): " prefix goes in each case. For a missing INFO the detail gives way to a
// fixed text, so 'HELLO' does not show. For a missing PONG the server's words stay, but the line
// end inside the quotes is removed and the first letter lowered. The TLS text is the one without
// "nats: " in front.
INSTANTIATE_TEST_SUITE_P(
    Causes, ConnectErrorTest,
    testing::Values(
        ConnectCase{"refused", NATS_NO_SERVER, "(conn.c:2088): No server available for connection",
                    "nats: no servers available for connection"},
        ConnectCase{"no_info", NATS_PROTOCOL_ERROR,
                    "(conn.c:802): Unexpected protocol: got 'HELLO' instead of 'INFO'",
                    "nats: protocol exception, INFO not received"},
        ConnectCase{"no_pong", NATS_PROTOCOL_ERROR,
                    "(conn.c:1909): Expected 'PONG', got 'XYZ abc\r\n'",
                    "nats: expected 'PONG', got 'XYZ abc'"},
        ConnectCase{"authorization", NATS_NOT_PERMITTED, "(conn.c:1905): Authorization Violation",
                    "nats: Authorization Violation"},
        ConnectCase{"other_server_error", NATS_ERR, "(conn.c:1905): Maximum Connections Exceeded",
                    "nats: Maximum Connections Exceeded"},
        ConnectCase{"tls", NATS_SSL_ERROR,
                    "(conn.c:733): SSL handshake error: 18:self-signed certificate",
                    "SSL handshake error: 18:self-signed certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectError, UnresolvableHostIsNamed) {
  // The .invalid top-level domain is reserved and never resolves, so the lookup fails with or
  // without a network.
  ServerUrl url{"nats://nohost.invalid:4222", "nats", "nohost.invalid", 4222, false};
  std::string text = connect_error_text(NATS_NO_SERVER, "", url);
  // rfind from position 0 matches only at the very start. The resolver's own reason after the
  // colon is left open, as its words depend on the system.
  EXPECT_EQ(text.rfind("cannot resolve nohost.invalid: ", 0), 0u) << text;
}

TEST(AsyncErrorLine, ConnectionAndSubscriptionForms) {
  // A null subject means that the error belongs to no subscription, and that part of the line is
  // left out.
  EXPECT_EQ(async_error_line("nats: slow consumer, messages dropped", 7, nullptr),
            "nats: slow consumer, messages dropped on connection [7]\n");
  EXPECT_EQ(async_error_line("nats: slow consumer, messages dropped", 12, "_INBOX.abc.*"),
            "nats: slow consumer, messages dropped on connection [12] for subscription on "
            "\"_INBOX.abc.*\"\n");
  // Inside the quoted subject a quote and a backslash get a backslash in front, and the control
  // byte 1 is written as the four characters \x01, so the closing quote stays unambiguous.
  EXPECT_EQ(async_error_line("x", 1, "a\"b\\c\x01"),
            "x on connection [1] for subscription on \"a\\\"b\\\\c\\x01\"\n");
  // The server's words may carry control bytes: they cannot start a line of their own.
  EXPECT_EQ(async_error_line("nats: a\nforged\x1b[0m", 2, nullptr),
            "nats: a\\x0aforged\\x1b[0m on connection [2]\n");
}

TEST(AsyncErrorText, PermissionsViolationKeepsTheServersWords) {
  // The status alone would lose the subject that was refused, so the given text is kept behind
  // "nats: ".
  EXPECT_EQ(async_error_text(NATS_NOT_PERMITTED,
                             "Permissions Violation for Publish to \"Varn_User_AddUserLogs\""),
            "nats: Permissions Violation for Publish to \"Varn_User_AddUserLogs\"");
  // For this status the passed text is ignored, since it may be left from an earlier error; the
  // fixed text of the status is used.
  EXPECT_EQ(async_error_text(NATS_SLOW_CONSUMER, "stale text of an earlier error"),
            "nats: slow consumer, messages dropped");
}

}  // namespace
