// User-action logs: T_S in MessagePack, published on "Varn_User_AddUserLogs".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace NatsServer {

// The user-action log.
struct T_S {
  std::string_view T_uuid;
  std::string_view T_class;
  std::string_view T_title;
  std::optional<std::string_view> T_txt;  // nullopt: no value at all (nil)
};

// A fixmap of the four fields in order, each text in its shortest str form, T_txt nil when it
// has no value.
std::string encode_T_S(const T_S& log);

// The log is published by Account::AddUserLogs (Account.hpp), defined here.

}  // namespace NatsServer
