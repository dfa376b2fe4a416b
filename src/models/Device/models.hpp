// Start-up stage 4: the record types of the service in the record registry.
#pragma once

namespace models {

// Registers ControlGroup, then Device: the order in which the schema synchronisation handles
// their tables. Later calls do nothing.
void RegisterModels();

}  // namespace models
