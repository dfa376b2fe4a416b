// The one NATS connection of the process, shared by every request.
#pragma once

#include <nats/nats.h>

namespace lib {

// Written once by the connection step at start-up, before any request is served; read without a
// lock afterwards. Never replaced, closed or reopened.
extern natsConnection* Nats;

}  // namespace lib
