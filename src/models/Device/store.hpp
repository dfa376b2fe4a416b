// The store: the storage operations of the device and control-group records, each one statement
// over the pool of the alias it is given (the service's `default`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/orm/database.hpp"
#include "framework/orm/record.hpp"
#include "framework/orm/registry.hpp"
#include "framework/status.hpp"
#include "models/Device/ControlGroup.hpp"
#include "models/Device/Device.hpp"

namespace models {

// Made once at start-up, after the records are registered in records (it builds their list
// statements); read-only afterwards and shared by every request. records and alias must outlive
// it; alias may be opened after it is made, before the first operation. Each operation waits as
// w does: on an I/O thread only inside framework::orm::offload, with the waiter it gives the job.
class Store {
 public:
  Store(const framework::orm::Registry& records, framework::orm::Alias& alias);

  // The record with that id; a failure (logged) when there is none or the statement failed.
  framework::Result<Device> Read_Device_ById(framework::orm::Waiter& w, int64_t id) const;
  // The id of the new row; a failure is logged.
  framework::Result<int64_t> Add_Device(framework::orm::Waiter& w, const Device& d) const;
  // Success when the statement ran, which logs how many rows it changed.
  framework::Status Update_Device(framework::orm::Waiter& w, const Device& d,
                                  const std::vector<std::string>& names) const;
  framework::Status Delete_Device(framework::orm::Waiter& w, const Device& d) const;
  // A tenant's devices by T_tab; a failure when the statement fails or the connection fails
  // while rows are read.
  framework::Result<std::vector<Device>> Read_Device_BT_pid(framework::orm::Waiter& w,
                                                            int64_t t_pid) const;

  // The same for control groups; their lists are ordered by Id.
  framework::Result<ControlGroup> Read_ControlGroup_ById(framework::orm::Waiter& w,
                                                         int64_t id) const;
  framework::Result<int64_t> Add_ControlGroup(framework::orm::Waiter& w,
                                              const ControlGroup& g) const;
  framework::Status Update_ControlGroup(framework::orm::Waiter& w, const ControlGroup& g,
                                        const std::vector<std::string>& names) const;
  framework::Status Delete_ControlGroup(framework::orm::Waiter& w, const ControlGroup& g) const;
  framework::Result<std::vector<ControlGroup>> Read_ControlGroup_ByT_pid(framework::orm::Waiter& w,
                                                                         int64_t t_pid) const;

 private:
  framework::orm::Table devices_;
  framework::orm::Table groups_;
  framework::orm::ListQuery devices_by_tenant_;
  framework::orm::ListQuery groups_by_tenant_;
};

}  // namespace models
