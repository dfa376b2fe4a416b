// The device record (table `device`); its storage operations are the Store's (store.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/timex/time.hpp"

namespace models {

struct Device {
  int64_t Id = 0;
  int64_t T_pid = 0;
  std::string T_sn;
  std::string T_devName;
  std::string T_tab;
  framework::timex::Time CreateTime;
  framework::timex::Time UpdateTime;

  static std::string_view TableName() { return "device"; }

  // Calls f(name, member) for each field in declared order.
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("Id", r.Id);
    f("T_pid", r.T_pid);
    f("T_sn", r.T_sn);
    f("T_devName", r.T_devName);
    f("T_tab", r.T_tab);
    f("CreateTime", r.CreateTime);
    f("UpdateTime", r.UpdateTime);
  }
};

}  // namespace models
