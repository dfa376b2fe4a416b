// The account record carried in the account service's verification reply.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace models
