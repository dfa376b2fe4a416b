// Start-up stage 4: the record types of the service in the record registry.
#pragma once

#include "framework/orm/registry.hpp"

namespace models {

// Registers ControlGroup, then Device, in records: the order in which the schema
// synchronisation handles their tables. Later calls do nothing.
void RegisterModels(framework::orm::Registry& records);

}  // namespace models
