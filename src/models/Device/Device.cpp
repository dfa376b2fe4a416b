#include "models/Device/Device.hpp"

#include "framework/log/console.hpp"
#include "framework/orm/record.hpp"

namespace models {

namespace orm = framework::orm;
namespace log = framework::log;

std::pair<Device, StorageError> Read_Device_ById(orm::Waiter& w, int64_t id) {
  Device d;
  d.Id = id;
  if (StorageError err = orm::read_by_pk(w, d)) {
    log::line_out(*err);
    return {d, err};
  }
  return {d, std::nullopt};
}

std::pair<int64_t, StorageError> Add_Device(orm::Waiter& w, const Device& d) {
  auto [id, err] = orm::insert(w, d);
  if (err) log::line_out(*err);
  return {id, err};
}

bool Update_Device(orm::Waiter& w, const Device& d, const std::vector<std::string>& names) {
  auto [count, err] = orm::update(w, d, names);
  if (err) return false;
  log::line_out("Number of records updated in database: " + std::to_string(count));
  return true;
}

bool Delete_Device(orm::Waiter& w, const Device& d) {
  auto [count, err] = orm::remove(w, d);
  if (err) return false;
  log::line_out("Number of records deleted in database: " + std::to_string(count));
  return true;
}

std::optional<std::vector<Device>> Read_Device_BT_pid(orm::Waiter& w, int64_t t_pid) {
  // Built on first use, after the records have been registered at start-up.
  static const orm::ListQuery query = orm::list_query(Device::TableName(), "T_pid", "T_tab");
  return orm::list<Device>(w, query, t_pid);
}

}  // namespace models
