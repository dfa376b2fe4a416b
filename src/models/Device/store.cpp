#include "models/Device/store.hpp"

#include "models/Device/operations.hpp"

namespace models {

namespace orm = framework::orm;

Store::Store(const orm::Registry& records, orm::Alias& alias)
    : devices_(orm::table_of(records, alias, Device::TableName())),
      groups_(orm::table_of(records, alias, ControlGroup::TableName())),
      devices_by_tenant_(orm::list_query(devices_, "T_pid", "T_tab")),
      groups_by_tenant_(orm::list_query(groups_, "T_pid", "Id")) {}

framework::Result<Device> Store::Read_Device_ById(orm::Waiter& w, int64_t id) const {
  return operations::read_by_id<Device>(devices_, w, id);
}

framework::Result<int64_t> Store::Add_Device(orm::Waiter& w, const Device& d) const {
  return operations::add(devices_, w, d);
}

framework::Status Store::Update_Device(orm::Waiter& w, const Device& d,
                                       const std::vector<std::string>& names) const {
  return operations::update(devices_, w, d, names);
}

framework::Status Store::Delete_Device(orm::Waiter& w, const Device& d) const {
  return operations::remove(devices_, w, d);
}

framework::Result<std::vector<Device>> Store::Read_Device_BT_pid(orm::Waiter& w,
                                                                 int64_t t_pid) const {
  return operations::list<Device>(w, devices_by_tenant_, t_pid);
}

framework::Result<ControlGroup> Store::Read_ControlGroup_ById(orm::Waiter& w, int64_t id) const {
  return operations::read_by_id<ControlGroup>(groups_, w, id);
}

framework::Result<int64_t> Store::Add_ControlGroup(orm::Waiter& w, const ControlGroup& g) const {
  return operations::add(groups_, w, g);
}

framework::Status Store::Update_ControlGroup(orm::Waiter& w, const ControlGroup& g,
                                             const std::vector<std::string>& names) const {
  return operations::update(groups_, w, g, names);
}

framework::Status Store::Delete_ControlGroup(orm::Waiter& w, const ControlGroup& g) const {
  return operations::remove(groups_, w, g);
}

framework::Result<std::vector<ControlGroup>> Store::Read_ControlGroup_ByT_pid(orm::Waiter& w,
                                                                              int64_t t_pid) const {
  return operations::list<ControlGroup>(w, groups_by_tenant_, t_pid);
}

}  // namespace models
