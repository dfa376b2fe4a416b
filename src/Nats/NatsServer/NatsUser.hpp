// Token verification by the account service: the MessagePack reply T_R to the request on
// "Varn_User_verification" (made by Account::Verification, defined here).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "models/Account/User.hpp"

namespace NatsServer {

// The account service's verification reply.
struct T_R {
  int16_t Code = 0;
  std::string Msg;
  int64_t Pid = 0;
  models::User Data;
};

// Decodes one MessagePack value from the start of payload into out (bytes after it are
// ignored): a map by field name (unknown keys skipped), nil, or an array of 0 or 4 elements;
// Data likewise with 0 or 8. Integers of every width keep their low bits, texts come as str,
// bin or nil. False, with out all empty, for anything else.
[[nodiscard]] bool decode_T_R(std::string_view payload, T_R& out);

struct Verified {
  bool accepted = false;
  int64_t pid = 0;  // the caller's tenant; 0 unless accepted
};

// How a token check with the account service ended, for the admin listener's counts.
enum class VerificationOutcome { Accepted, Refused, Timeout, NoResponders, Error };
using VerificationObserver = std::function<void(VerificationOutcome, std::chrono::nanoseconds)>;

// The check itself is Account::Verification (Account.hpp).

}  // namespace NatsServer
