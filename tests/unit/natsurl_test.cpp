// The server list built from "nats://" + NatsServer_Url.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "framework/natsx/servers.hpp"

namespace {

using framework::natsx::parse_server_list;

struct ListCase {
  const char* name;
  std::string text;
  std::vector<std::string> urls;  // what the client is given, in order
  bool tls = false;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const ListCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerListTest : public testing::TestWithParam<ListCase> {};

TEST_P(ServerListTest, BuildsTheClientUrls) {
  const ListCase& c = GetParam();
  auto list = parse_server_list(c.text);
  ASSERT_EQ(list.status.message(), "");
  std::vector<std::string> urls;
  urls.reserve(list.servers.size());
  for (const auto& s : list.servers) urls.push_back(s.url);
  EXPECT_EQ(urls, c.urls);
  EXPECT_EQ(list.tls, c.tls);

  // The client takes every such URL: none of them ends in an error text of its own.
  std::vector<const char*> servers;
  servers.reserve(urls.size());
  for (const auto& u : urls) servers.push_back(u.c_str());
  natsOptions* opts = nullptr;
  ASSERT_EQ(natsOptions_Create(&opts), NATS_OK);
  EXPECT_EQ(natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size())), NATS_OK)
      << nats_GetLastError(nullptr);
  natsOptions_Destroy(opts);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ServerListTest,
    testing::Values(
        // An empty setting is port 4222 on the local host (the client reads an empty host so).
        ListCase{"empty_setting", "nats://", {"nats://:4222"}},
        ListCase{"bare_host", "nats://nats.internal", {"nats://nats.internal:4222"}},
        ListCase{"bare_ip", "nats://10.1.2.3", {"nats://10.1.2.3:4222"}},
        ListCase{"port_kept", "nats://10.1.2.3:5222", {"nats://10.1.2.3:5222"}},
        ListCase{"trailing_colon_gets_port", "nats://host:", {"nats://host:4222"}},
        ListCase{"second_gets_scheme_and_port", "nats://a:1,b", {"nats://a:1", "nats://b:4222"}},
        ListCase{"trailing_comma_is_local_host", "nats://a:1,", {"nats://a:1", "nats://:4222"}},
        ListCase{"empty_middle_piece_kept",
                 "nats://a:1,,b:2",
                 {"nats://a:1", "nats://:4222", "nats://b:2"}},
        ListCase{"pieces_trimmed", "nats://a:1 ,\t b:2 ", {"nats://a:1", "nats://b:2"}},
        ListCase{"blank_piece_is_local_host", "nats://a:1,   ", {"nats://a:1", "nats://:4222"}},
        ListCase{"scheme_lower_cased", "nats://a:1,NATS://B", {"nats://a:1", "nats://B:4222"}},
        ListCase{"ws_without_scheme_is_a_host", "nats://a:1,ws", {"nats://a:1", "nats://ws:4222"}},
        ListCase{"tls_turns_tls_on", "nats://a:1,tls://b", {"nats://a:1", "tls://b:4222"}, true},
        ListCase{"ipv6_literal", "nats://[::1]", {"nats://[::1]:4222"}},
        ListCase{"ipv6_literal_with_port", "nats://[fe80::1]:5000", {"nats://[fe80::1]:5000"}},
        ListCase{"user_and_password", "nats://bob:pw@h", {"nats://bob:pw@h:4222"}},
        ListCase{"token", "nats://s3cret@h:1", {"nats://s3cret@h:1"}},
        ListCase{"escapes_decoded", "nats://b%40b:p%3Aw@h", {"nats://b@b:p:w@h:4222"}},
        // The client splits user information at its first colon: such a user stays escaped.
        ListCase{"escaped_colon_in_user_kept", "nats://a%3Ab:pw@h", {"nats://a%3Ab:pw@h:4222"}},
        ListCase{"path_dropped", "nats://h/x?y#z", {"nats://h:4222"}},
        // User information ends at the last '@': the delimiters of a URL are plain in front of it.
        ListCase{"slash_in_password", "nats://bob:pa/ss@h", {"nats://bob:pa/ss@h:4222"}},
        ListCase{"query_and_fragment_marks_in_password",
                 "nats://bob:p?a#ss@h:5",
                 {"nats://bob:p?a#ss@h:5"}},
        ListCase{"at_in_password", "nats://bob:p@ss@h", {"nats://bob:p@ss@h:4222"}},
        ListCase{"at_in_user", "nats://b@b:pw@h", {"nats://b@b:pw@h:4222"}},
        ListCase{"scheme_mark_in_password_of_later_entry",
                 "nats://a:1,bob:p://w@h",
                 {"nats://a:1", "nats://bob:p://w@h:4222"}},
        // The client copies user and password into the JSON of CONNECT unescaped.
        ListCase{"json_escaped_for_connect",
                 "nats://b%22b:q%5Cu%0A%22@h",
                 {"nats://b\\\"b:q\\\\u\\u000a\\\"@h:4222"}},
        // The client finds the host behind the last '@': such a host stays escaped.
        ListCase{"escaped_at_in_host_kept", "nats://bob:pw@h%40x", {"nats://bob:pw@h%40x:4222"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;
  std::string secret = {};  // a password or token of the text that the error must not show
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerListErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ServerListErrorTest, FailsWithTheParserText) {
  const ErrorCase& c = GetParam();
  auto list = parse_server_list(c.text);
  EXPECT_EQ(list.status.message(), c.error);
  EXPECT_TRUE(list.servers.empty());
  if (c.secret.empty()) return;
  // Neither the secret nor any piece of it between the characters that could cut a URL short.
  EXPECT_EQ(list.status.message().find(c.secret), std::string::npos);
  std::string piece;
  for (char ch : c.secret + ' ') {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      piece.push_back(ch);
      continue;
    }
    if (piece.size() >= 2) {
      EXPECT_EQ(list.status.message().find(piece), std::string::npos) << piece;
    }
    piece.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ServerListErrorTest,
    testing::Values(
        ErrorCase{"port_not_a_number", "nats://h:abc",
                  "invalid URL \"nats://h:abc\": invalid port \":abc\" after host"},
        ErrorCase{"port_too_large", "nats://h:70000",
                  "invalid URL \"nats://h:70000\": invalid port \":70000\" after host"},
        ErrorCase{"space_in_host", "nats://a b",
                  "invalid URL \"nats://a b:4222\": invalid character \" \" in host name"},
        ErrorCase{"unclosed_ipv6", "nats://[::1",
                  "invalid URL \"nats://[::1:4222\": missing ']' in host"},
        ErrorCase{"bad_ipv6", "nats://[zz]",
                  "invalid URL \"nats://[zz]:4222\": invalid IPv6 address \"zz\""},
        ErrorCase{"bad_escape", "nats://h%zz",
                  "invalid URL \"nats://h%zz:4222\": invalid URL escape \"%zz\""},
        ErrorCase{"missing_scheme", "nats://a,://b",
                  "invalid URL \"://b:4222\": missing protocol scheme"},
        ErrorCase{"control_character", std::string("nats://a\x01"),
                  "invalid URL \"nats://a\\x01:4222\": invalid control character in URL"},
        ErrorCase{"password_never_shown", "nats://bob:hunter2@a b",
                  "invalid URL \"nats://bob:xxxxx@a b:4222\": invalid character \" \" in host "
                  "name"},
        // A password or token is never shown, wherever the error lies.
        ErrorCase{"slash_in_password_port_error", "nats://bob:Kq7/Zv9@h:abc",
                  "invalid URL \"nats://bob:xxxxx@h:abc\": invalid port \":abc\" after host",
                  "Kq7/Zv9"},
        ErrorCase{"query_mark_in_password_host_error", "nats://bob:Kq7?Zv9@a b",
                  "invalid URL \"nats://bob:xxxxx@a b:4222\": invalid character \" \" in host "
                  "name",
                  "Kq7?Zv9"},
        ErrorCase{"fragment_mark_in_password_ipv6_error", "nats://bob:Kq7#Zv9@[zz]",
                  "invalid URL \"nats://bob:xxxxx@[zz]:4222\": invalid IPv6 address \"zz\"",
                  "Kq7#Zv9"},
        ErrorCase{"at_in_password_port_error", "nats://bob:Kq7@Zv9@h:70000",
                  "invalid URL \"nats://bob:xxxxx@h:70000\": invalid port \":70000\" after host",
                  "Kq7@Zv9"},
        ErrorCase{"bad_escape_in_password", "nats://bob:Kq7%zzZv9@h",
                  "invalid URL \"nats://bob:xxxxx@h:4222\": invalid URL escape in user information",
                  "Kq7%zzZv9"},
        ErrorCase{"bad_character_in_password", "nats://bob:Kq7\"Zv9@h",
                  "invalid URL \"nats://bob:xxxxx@h:4222\": invalid character in user information",
                  "Kq7\"Zv9"},
        ErrorCase{"control_character_in_password", "nats://bob:Kq7\x01Zv9@h",
                  "invalid URL \"nats://bob:xxxxx@h:4222\": invalid control character in URL",
                  "Kq7\x01Zv9"},
        ErrorCase{"at_in_user_bad_escape_in_password", "nats://b@b:Kq7%zz@h",
                  "invalid URL \"nats://b@b:xxxxx@h:4222\": invalid URL escape in user information",
                  "Kq7%zz"},
        ErrorCase{"token_never_shown", "nats://Kq7/Zv9@a b",
                  "invalid URL \"nats://xxxxx@a b:4222\": invalid character \" \" in host name",
                  "Kq7/Zv9"},
        ErrorCase{"scheme_mark_in_password_of_later_entry", "nats://a,bob:Kq7://Zv9@h:x",
                  "invalid URL \"nats://bob:xxxxx@h:x\": invalid port \":x\" after host",
                  "Kq7://Zv9"},
        ErrorCase{"ws_mixed", "nats://a,ws://b",
                  "mixing of websocket and non websocket URLs is not allowed"},
        ErrorCase{"wss_mixed", "nats://a,wss://b:443",
                  "mixing of websocket and non websocket URLs is not allowed"},
        // The first piece that does not parse is named, even when a later one mixes.
        ErrorCase{"parse_error_before_mixing", "nats://h:x,ws://b",
                  "invalid URL \"nats://h:x\": invalid port \":x\" after host"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerList, KeepsHostPortAndUserInformationApart) {
  auto list = parse_server_list("nats://bob:pw@[::1]:5000,tok@nats.example");
  ASSERT_EQ(list.servers.size(), 2u);
  EXPECT_EQ(list.servers[0].host, "::1");
  EXPECT_EQ(list.servers[0].port, 5000);
  EXPECT_TRUE(list.servers[0].has_user_info);
  EXPECT_EQ(list.servers[1].host, "nats.example");
  EXPECT_EQ(list.servers[1].port, 4222);
  EXPECT_EQ(list.servers[1].scheme, "nats");
}

TEST(ServerList, WebsocketDefaultPortsWhenOnlyWebsockets) {
  // The service's own text always starts with nats://, but the rule holds for any list.
  auto list = parse_server_list("ws://a,wss://b");
  ASSERT_EQ(list.status.message(), "");
  ASSERT_EQ(list.servers.size(), 2u);
  EXPECT_EQ(list.servers[0].url, "ws://a:80");
  EXPECT_EQ(list.servers[1].url, "wss://b:443");
  EXPECT_TRUE(list.tls);
}

}  // namespace
