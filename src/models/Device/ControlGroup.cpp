#include "models/Device/ControlGroup.hpp"

#include "framework/orm/record.hpp"
#include "models/Device/operations.hpp"

namespace models {

namespace orm = framework::orm;

std::pair<ControlGroup, framework::Status> Read_ControlGroup_ById(orm::Waiter& w, int64_t id) {
  return operations::read_by_id<ControlGroup>(w, id);
}

std::pair<int64_t, framework::Status> Add_ControlGroup(orm::Waiter& w, const ControlGroup& g) {
  return operations::add(w, g);
}

bool Update_ControlGroup(orm::Waiter& w, const ControlGroup& g,
                         const std::vector<std::string>& names) {
  return operations::update(w, g, names);
}

bool Delete_ControlGroup(orm::Waiter& w, const ControlGroup& g) {
  return operations::remove(w, g);
}

std::optional<std::vector<ControlGroup>> Read_ControlGroup_ByT_pid(orm::Waiter& w, int64_t t_pid) {
  // Built on first use, after the records have been registered at start-up.
  static const orm::ListQuery query = orm::list_query(ControlGroup::TableName(), "T_pid", "Id");
  return orm::list<ControlGroup>(w, query, t_pid);
}

}  // namespace models
