#include "models/Device/ControlGroup.hpp"

#include "framework/log/console.hpp"
#include "framework/orm/record.hpp"

namespace models {

namespace orm = framework::orm;
namespace log = framework::log;

std::pair<ControlGroup, StorageError> Read_ControlGroup_ById(orm::Waiter& w, int64_t id) {
  ControlGroup g;
  g.Id = id;
  if (StorageError err = orm::read_by_pk(w, g)) {
    log::line_out(*err);
    return {g, err};
  }
  return {g, std::nullopt};
}

std::pair<int64_t, StorageError> Add_ControlGroup(orm::Waiter& w, const ControlGroup& g) {
  auto [id, err] = orm::insert(w, g);
  if (err) log::line_out(*err);
  return {id, err};
}

bool Update_ControlGroup(orm::Waiter& w, const ControlGroup& g,
                         const std::vector<std::string>& names) {
  auto [count, err] = orm::update(w, g, names);
  if (err) return false;
  log::line_out("Number of records updated in database: " + std::to_string(count));
  return true;
}

bool Delete_ControlGroup(orm::Waiter& w, const ControlGroup& g) {
  auto [count, err] = orm::remove(w, g);
  if (err) return false;
  log::line_out("Number of records deleted in database: " + std::to_string(count));
  return true;
}

std::optional<std::vector<ControlGroup>> Read_ControlGroup_ByT_pid(orm::Waiter& w, int64_t t_pid) {
  // Built on first use, after the records have been registered at start-up.
  static const orm::ListQuery query = orm::list_query(ControlGroup::TableName(), "T_pid", "Id");
  return orm::list<ControlGroup>(w, query, t_pid);
}

}  // namespace models
