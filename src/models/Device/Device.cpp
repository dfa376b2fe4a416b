#include "models/Device/Device.hpp"

#include "framework/orm/record.hpp"
#include "models/Device/operations.hpp"

namespace models {

namespace orm = framework::orm;

std::pair<Device, framework::Status> Read_Device_ById(orm::Waiter& w, int64_t id) {
  return operations::read_by_id<Device>(w, id);
}

std::pair<int64_t, framework::Status> Add_Device(orm::Waiter& w, const Device& d) {
  return operations::add(w, d);
}

bool Update_Device(orm::Waiter& w, const Device& d, const std::vector<std::string>& names) {
  return operations::update(w, d, names);
}

bool Delete_Device(orm::Waiter& w, const Device& d) {
  return operations::remove(w, d);
}

std::optional<std::vector<Device>> Read_Device_BT_pid(orm::Waiter& w, int64_t t_pid) {
  // Built on first use, after the records have been registered at start-up.
  static const orm::ListQuery query = orm::list_query(Device::TableName(), "T_pid", "T_tab");
  return orm::list<Device>(w, query, t_pid);
}

}  // namespace models
