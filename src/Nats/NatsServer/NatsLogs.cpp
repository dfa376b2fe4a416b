#include "Nats/NatsServer/NatsLogs.hpp"

#include <nats/nats.h>

#include "framework/natsx/msgpack.hpp"
#include "framework/natsx/publisher.hpp"
#include "lib/Nats.hpp"

namespace NatsServer {

std::string encode_T_S(const T_S& log) {
  std::string out;
  out.reserve(64 + log.T_uuid.size() + log.T_class.size() + log.T_title.size() +
              (log.T_txt ? log.T_txt->size() : 0));
  framework::natsx::mp::Writer w(out);
  w.map(4);
  w.str("T_uuid");
  w.str(log.T_uuid);
  w.str("T_class");
  w.str(log.T_class);
  w.str("T_title");
  w.str(log.T_title);
  w.str("T_txt");
  if (log.T_txt) {
    w.str(*log.T_txt);
  } else {
    w.nil();
  }
  return out;
}

void AddUserLogs(std::string_view T_uuid, std::string_view T_class, std::string_view T_title,
                 std::optional<std::string_view> T_txt) {
  std::string payload = encode_T_S(T_S{T_uuid, T_class, T_title, T_txt});
  // Deliberately ignored: a log that cannot be handed over (connection closed, reconnect buffer
  // full, payload too large) is dropped, and the caller's answer does not depend on it.
  framework::natsx::publish(lib::Nats, "Varn_User_AddUserLogs", nullptr, payload);
}

}  // namespace NatsServer
