// The account record carried in the account service's verification reply.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace models {

struct User {
  std::string T_uuid;
  int64_t T_pid = 0;
  int64_t T_power = 0;
  std::string T_name;
  std::string T_user;
  std::string T_phone;
  std::string T_mail;
  std::string T_wx;
};

// The fields of User in declared order, each by its name: a text or an integer member.
struct UserField {
  std::string_view name;
  std::string User::*text = nullptr;
  int64_t User::*integer = nullptr;
};

inline constexpr std::array<UserField, 8> kUserFields = {{
    {"T_uuid", &User::T_uuid},
    {"T_pid", nullptr, &User::T_pid},
    {"T_power", nullptr, &User::T_power},
    {"T_name", &User::T_name},
    {"T_user", &User::T_user},
    {"T_phone", &User::T_phone},
    {"T_mail", &User::T_mail},
    {"T_wx", &User::T_wx},
}};

}  // namespace models
