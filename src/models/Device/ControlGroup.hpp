// The control-group record (table `device_sensor`); its storage operations are the Store's
// (store.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/timex/time.hpp"

namespace models {

struct ControlGroup {
  int64_t Id = 0;
  int64_t T_pid = 0;
  std::string T_name;
  std::string T_text;
  framework::timex::Time CreateTime;
  framework::timex::Time UpdateTime;

  static std::string_view TableName() { return "device_sensor"; }

  // Calls f(name, member) for each field in declared order.
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("Id", r.Id);
    f("T_pid", r.T_pid);
    f("T_name", r.T_name);
    f("T_text", r.T_text);
    f("CreateTime", r.CreateTime);
    f("UpdateTime", r.UpdateTime);
  }
};

}  // namespace models
