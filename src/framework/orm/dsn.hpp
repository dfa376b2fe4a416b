// The connection string of a MySQL database:
//   user:password@tcp(host:port)/database?charset=utf8mb4&loc=Local&parseTime=True
// Parsed from the right so that a password may hold ":", "@", "/" and "?".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/status.hpp"

namespace framework::orm {

struct Dsn {
  std::string user;
  std::string password;
  std::string address;  // host:port, the port always present ("127.0.0.1:3306" when none given)
  std::string host;     // without the brackets of an IPv6 address
  std::string port;     // text as given; checked when connecting
  std::string database;
  std::string charset;      // sent as SET NAMES after logging in; empty: none
  bool local_time = false;  // loc=Local: datetimes are local wall-clock times
  bool parse_time = false;  // parseTime=True: datetimes read as times
};

// user ":" password "@tcp(" url_port ")/" database "?charset=utf8mb4&loc=Local&parseTime=True",
// concatenated without escaping.
std::string build_dsn(std::string_view user, std::string_view password, std::string_view url_port,
                      std::string_view database);

// Reads text into out; a failure gives the reason, which never holds the login.
Status parse_dsn(std::string_view text, Dsn& out);

}  // namespace framework::orm
