// Publishing that never makes an I/O thread wait for a reconnect. While the client reconnects
// it holds its connection lock for the whole dial of a server, so a publish then blocks for the
// dial's time-out. While the connection is up (as its callbacks tell) and nothing is held back,
// a message is handed to the client at once; otherwise, and for work that needs the client's
// lock anyway (the reply subscription), it goes through one publisher thread, which alone waits
// for the client. Messages of one caller keep their order.
#pragma once

#include <nats/nats.h>

#include <functional>
#include <string>
#include <string_view>

namespace framework::natsx {

// Publishes payload on subject, with the reply subject unless reply is null, without waiting
// for a reconnect. A message with before() goes through the publisher thread, which runs it
// first (a failure there stands for the publish's). on_failure(status), when given, runs if the
// message is refused, on whichever thread sent it: the caller's, another caller's that took it
// along, or the publisher thread; so it must only hand the outcome on.
void publish(natsConnection* nc, const char* subject, const char* reply, std::string_view payload,
             std::function<void(natsStatus)> on_failure = {},
             std::function<natsStatus()> before = {});

// A publish the server refuses after it was sent (for lack of permission) reaches only the
// connection's asynchronous error handler, as an error text that names the subject. The handler
// passes it to report_refused_later, which runs the hook set for that subject with
// on_refused_later (one per subject, the last one set) and gives whether there was one. The hook
// runs on the client's callback thread, so it must only hand the outcome on.
void on_refused_later(std::string_view subject, std::function<void(natsStatus)> hook);
bool report_refused_later(natsStatus status, std::string_view error_text);

// The connection's disconnected and reconnected callbacks.
void note_disconnected(natsConnection* nc, void* closure);
void note_reconnected(natsConnection* nc, void* closure);

}  // namespace framework::natsx
