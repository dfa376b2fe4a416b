#include "Nats/NatsServer/NatsLogs.hpp"

#include "Nats/NatsServer/Account.hpp"

#include <nats/nats.h>

#include <string>

#include "framework/log/console.hpp"
#include "framework/natsx/msgpack.hpp"

namespace NatsServer {

namespace {

constexpr const char* kSubject = "Varn_User_AddUserLogs";

// A change whose log is lost must not go unnoticed: one error entry per lost log, naming the
// subject, the size when known and the client's reason. It runs on whichever thread learnt of
// the loss and only writes a line.
void report_unpublished(std::optional<std::size_t> bytes, natsStatus status) {
  std::string message = std::string("user-action log not published on ") + kSubject;
  if (bytes) message.append(" (").append(std::to_string(*bytes)).append(" bytes)");
  message.append(": ").append(natsStatus_GetText(status));
  framework::log::entry(framework::log::Level::Error, message);
}

}  // namespace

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

void Account::AddUserLogs(std::string_view T_uuid, std::string_view T_class,
                          std::string_view T_title, std::optional<std::string_view> T_txt) {
  std::string payload = encode_T_S(T_S{T_uuid, T_class, T_title, T_txt});
  // A log the server refuses after taking it (no permission) shows only on the connection's
  // asynchronous error handler, which passes it on to this hook.
  std::call_once(refusals_hooked_, [this] {
    link_.publisher().on_refused_later(
        kSubject, [](natsStatus status) { report_unpublished(std::nullopt, status); });
  });
  // Fire-and-forget: the caller's answer does not depend on the log. One that cannot be handed
  // over (payload over the server's maximum, reconnect buffer full, connection closed) is
  // dropped with an error entry.
  const std::size_t bytes = payload.size();
  link_.publish(kSubject, payload,
                [bytes](natsStatus status) { report_unpublished(bytes, status); });
}

}  // namespace NatsServer
