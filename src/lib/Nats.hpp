// The one NATS connection of the process, shared by every request.
#pragma once

#include "framework/natsx/link.hpp"

namespace lib {

// Opened once by the connection step at start-up, before any request is served; used without a
// lock of ours afterwards. When the client closes its connection for good, the link opens a new
// one by itself: Nats stays the same object for the life of the process.
extern framework::natsx::Connection& Nats;

}  // namespace lib
