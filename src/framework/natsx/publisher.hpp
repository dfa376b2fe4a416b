// Publishing that never makes an I/O thread wait for the NATS client. The client holds its
// connection lock while it dials a server during a reconnect, so a publish can block for the
// dial's time-out, and the client tells of a lost connection only after that same lock is free.
// So every message is handed to one publisher thread, the only thread that waits for the client;
// messages leave in the order they were handed over.
#pragma once

#include <nats/nats.h>

#include <functional>
#include <string>
#include <string_view>

namespace framework::natsx {

// Publishes payload on subject, with the reply subject unless reply is null, and returns at
// once. On the publisher thread, before() runs first when given (a failure there stands for the
// publish's); on_failure(status), when given, runs there if the message is refused.
void publish(natsConnection* nc, std::string_view subject, const char* reply,
             std::string_view payload, std::function<void(natsStatus)> on_failure = {},
             std::function<natsStatus()> before = {});

}  // namespace framework::natsx
