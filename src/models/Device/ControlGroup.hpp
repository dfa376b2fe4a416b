// The control-group record (table `device_sensor`) and its storage operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/status.hpp"
#include "framework/timex/time.hpp"
#include "models/Device/Device.hpp"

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

// Blocking, as the device operations.
std::pair<ControlGroup, framework::Status> Read_ControlGroup_ById(framework::orm::Waiter& w,
                                                                  int64_t id);
std::pair<int64_t, framework::Status> Add_ControlGroup(framework::orm::Waiter& w,
                                                       const ControlGroup& g);
bool Update_ControlGroup(framework::orm::Waiter& w, const ControlGroup& g,
                         const std::vector<std::string>& names);
bool Delete_ControlGroup(framework::orm::Waiter& w, const ControlGroup& g);
std::optional<std::vector<ControlGroup>> Read_ControlGroup_ByT_pid(framework::orm::Waiter& w,
                                                                   int64_t t_pid);

}  // namespace models
