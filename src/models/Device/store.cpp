#include "models/Device/store.hpp"

#include "models/Device/operations.hpp"

namespace models {

namespace orm = framework::orm;

// The operations are the store's, though today they reach the records' alias through the
// framework's registry rather than through the store.
// NOLINTBEGIN(readability-convert-member-functions-to-static)

Store::Store()
    : devices_by_tenant_(orm::list_query(Device::TableName(), "T_pid", "T_tab")),
      groups_by_tenant_(orm::list_query(ControlGroup::TableName(), "T_pid", "Id")) {}

framework::Result<Device> Store::Read_Device_ById(orm::Waiter& w, int64_t id) const {
  return operations::read_by_id<Device>(w, id);
}

framework::Result<int64_t> Store::Add_Device(orm::Waiter& w, const Device& d) const {
  return operations::add(w, d);
}

framework::Status Store::Update_Device(orm::Waiter& w, const Device& d,
                                       const std::vector<std::string>& names) const {
  return operations::update(w, d, names);
}

framework::Status Store::Delete_Device(orm::Waiter& w, const Device& d) const {
  return operations::remove(w, d);
}

framework::Result<std::vector<Device>> Store::Read_Device_BT_pid(orm::Waiter& w,
                                                                 int64_t t_pid) const {
  return operations::list<Device>(w, devices_by_tenant_, t_pid);
}

framework::Result<ControlGroup> Store::Read_ControlGroup_ById(orm::Waiter& w, int64_t id) const {
  return operations::read_by_id<ControlGroup>(w, id);
}

framework::Result<int64_t> Store::Add_ControlGroup(orm::Waiter& w, const ControlGroup& g) const {
  return operations::add(w, g);
}

framework::Status Store::Update_ControlGroup(orm::Waiter& w, const ControlGroup& g,
                                             const std::vector<std::string>& names) const {
  return operations::update(w, g, names);
}

framework::Status Store::Delete_ControlGroup(orm::Waiter& w, const ControlGroup& g) const {
  return operations::remove(w, g);
}

framework::Result<std::vector<ControlGroup>> Store::Read_ControlGroup_ByT_pid(orm::Waiter& w,
                                                                              int64_t t_pid) const {
  return operations::list<ControlGroup>(w, groups_by_tenant_, t_pid);
}

// NOLINTEND(readability-convert-member-functions-to-static)

}  // namespace models
