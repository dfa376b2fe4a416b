// The server list of a NATS connection, built from one comma-separated address text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/status.hpp"

namespace framework::natsx {

// One entry of the list, parsed. `url` is what the C client is given: the entry with its
// default port and with percent-escapes of the user information and host decoded (user and
// password escaped again as the JSON of CONNECT needs them).
struct ServerUrl {
  std::string url;
  std::string scheme;
  std::string host;  // without the brackets of an IPv6 literal
  int port = 0;
  bool has_user_info = false;
};

struct ServerList {
  std::vector<ServerUrl> servers;
  bool tls = false;  // a "tls" or "wss" entry: the whole connection uses TLS
  Status status;     // fails on the first entry that does not parse, or on the websocket mixing
};

// Splits at every comma (keeping empty pieces), trims each piece, puts "nats://" in front of a
// piece without a scheme of its own, adds the default port (4222; 80 for ws, 443 for wss) to a
// host without one, and parses each piece as a URL. The order of the text is kept.
//
// User information runs up to the last '@' of a piece, so '/', '?', '#' and '@' may stand in a
// password as they are. No error shows a password or a token (they read "xxxxx"), and an error
// inside user information only names the problem.
[[nodiscard]] ServerList parse_server_list(std::string_view text);

}  // namespace framework::natsx
