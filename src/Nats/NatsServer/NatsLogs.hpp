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

// Publishes the log fire-and-forget: it returns as soon as the message is handed to the
// connection and waits for nobody. A log that the client refuses is dropped with an error entry
// on the console ("user-action log not published on Varn_User_AddUserLogs (<n> bytes): <the
// client's status text>"); the caller learns nothing of it.
void AddUserLogs(std::string_view T_uuid, std::string_view T_class, std::string_view T_title,
                 std::optional<std::string_view> T_txt);

}  // namespace NatsServer
