// The connection step of start-up: opens the NATS link of the service.
#pragma once

#include "conf/conf.hpp"
#include "framework/natsx/link.hpp"
#include "framework/status.hpp"

namespace Nats {

// Writes "============Nats init============", opens link to the servers of
// "nats://" + settings.NatsServer_Url and writes "nats OK！". On failure writes "nats 连接失败！"
// and gives the error text, on which start-up stops.
[[nodiscard]] framework::Status Init(const conf::Settings& settings,
                                     framework::natsx::Connection& link);

}  // namespace Nats
