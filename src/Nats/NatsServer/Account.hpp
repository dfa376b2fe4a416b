// The account client: the service's two exchanges with the account service over one NATS link,
// the token check (`Varn_User_verification`, NatsUser.cpp) and the user-action log
// (`Varn_User_AddUserLogs`, NatsLogs.cpp).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Nats/NatsServer/NatsLogs.hpp"
#include "Nats/NatsServer/NatsUser.hpp"
#include "framework/asio.hpp"
#include "framework/natsx/link.hpp"
#include "framework/phases.hpp"
#include "models/Account/User.hpp"

namespace NatsServer {

class Account {
 public:
  // "link" must outlive the client and every request that uses it.
  explicit Account(framework::natsx::Connection& link) : link_(link) {}
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account() = default;

  framework::natsx::Connection& link() const { return link_; }

  // Set at start-up, before serving (never afterwards): runs on the I/O thread after every
  // token check that asked the account service.
  void ObserveVerifications(VerificationObserver observer) { observer_ = std::move(observer); }

  // Verifies the cookie token, or the query token when the cookie token is empty, with the
  // account service (3 seconds at most). Fills user with Data on success, all empty otherwise.
  // Never throws; an empty token is refused without a message.
  // `steps`, if given, gets the check's steps stamped (framework/phases.hpp).
  asio::awaitable<Verified> Verification(std::string GetCookie, std::string GetString,
                                         models::User& user,
                                         framework::phases::Record* steps = nullptr) const;

  // Publishes the log fire-and-forget: it returns as soon as the message is handed to the
  // connection and waits for nobody. A log that the client refuses is dropped with an error
  // entry on the console ("user-action log not published on Varn_User_AddUserLogs (<n>
  // bytes): <the client's status text>"); the caller learns nothing of it.
  void AddUserLogs(std::string_view T_uuid, std::string_view T_class, std::string_view T_title,
                   std::optional<std::string_view> T_txt);

 private:
  framework::natsx::Connection& link_;
  VerificationObserver observer_;
  // The hook for logs the server refuses after taking them, set with the first log.
  std::once_flag refusals_hooked_;
};

}  // namespace NatsServer
