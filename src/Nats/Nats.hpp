// The connection step of start-up: opens the shared link lib::Nats, or stops the process.
#pragma once

#include "conf/conf.hpp"

namespace Nats {

// Writes "============Nats init============", connects to the servers of
// "nats://" + settings.NatsServer_Url and writes "nats OK！". On failure writes "nats 连接失败！"
// and stops with the error text (exit status 2); it does not return then.
void Init(const conf::Settings& settings);

}  // namespace Nats
