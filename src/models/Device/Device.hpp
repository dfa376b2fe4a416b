// The device record (table `device`) and its storage operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/status.hpp"
#include "framework/timex/time.hpp"

namespace framework::orm {
class Waiter;  // who waits while a statement runs (framework/orm/waiter.hpp)
}  // namespace framework::orm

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

// Each sends one statement over the pool of the alias `default`, waiting as w does: on an I/O
// thread only inside framework::orm::offload, with the waiter it gives the job.
std::pair<Device, framework::Status> Read_Device_ById(framework::orm::Waiter& w, int64_t id);
std::pair<int64_t, framework::Status> Add_Device(framework::orm::Waiter& w, const Device& d);
bool Update_Device(framework::orm::Waiter& w, const Device& d,
                   const std::vector<std::string>& names);
bool Delete_Device(framework::orm::Waiter& w, const Device& d);
// No list when the statement fails or the connection fails while rows are read.
std::optional<std::vector<Device>> Read_Device_BT_pid(framework::orm::Waiter& w, int64_t t_pid);

}  // namespace models
