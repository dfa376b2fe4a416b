#include "models/Device/models.hpp"

#include "framework/orm/registry.hpp"
#include "models/Device/ControlGroup.hpp"
#include "models/Device/Device.hpp"

namespace models {

namespace orm = framework::orm;

namespace {
// The package path that qualifies the record names: device-registry/models/Device.Device.
constexpr std::string_view kPackage = "device-registry/models/Device";
}  // namespace

void RegisterModels(orm::Registry& records) {
  records.register_model<ControlGroup>(
      kPackage, "ControlGroup",
      {
          {.field = "Id", .flags = orm::kPrimaryAuto, .column = "ID"},
          {.field = "T_pid", .flags = orm::kIndexed},
          {.field = "T_text", .kind = orm::ColumnKind::LongText},
          {.field = "CreateTime", .flags = orm::kAutoNowAdd, .column = "create_time"},
          {.field = "UpdateTime", .flags = orm::kAutoNow, .column = "update_time"},
      });
  records.register_model<Device>(
      kPackage, "Device",
      {
          {.field = "Id", .flags = orm::kPrimaryAuto, .column = "ID"},
          {.field = "T_pid", .flags = orm::kIndexed},
          {.field = "CreateTime", .flags = orm::kAutoNowAdd, .column = "create_time"},
          {.field = "UpdateTime", .flags = orm::kAutoNow, .column = "update_time"},
      });
}

}  // namespace models
