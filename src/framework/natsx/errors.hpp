// Error texts of the NATS link: what a failed call, a failed first connection and an
// asynchronous error of the connection are called in the console.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/natsx/servers.hpp"

namespace framework::natsx {

// The text of a failed request or publish ("nats: timeout", "nats: connection closed", ...).
std::string status_text(natsStatus status);

// The stop text of a failed first connection. `status` and `detail` are what the C client
// reported (natsConnection_Connect and nats_GetLastError); `last` is the entry of the list tried
// last. Where the client only says that no server was reachable, the last entry is dialled once
// more to name the system's reason; a refused connection leaves
// "nats: no servers available for connection". Control bytes of the server's words are written
// as \xHH.
std::string connect_error_text(natsStatus status, std::string_view detail, const ServerUrl& last);

// The asynchronous error line, with its line feed: "<text> on connection [<cid>]" and, when a
// subscription is concerned, " for subscription on " and its subject in double quotes. Control
// bytes of the text and the subject are written as \xHH.
std::string async_error_line(std::string_view text, uint64_t cid, const char* subject);
// Writes that line to standard error (in JSON lines: an error object with "connection" and,
// when a subscription is concerned, "subscription").
void write_async_error_line(std::string_view text, uint64_t cid, const char* subject);

// The text of an asynchronous error reported by the C client. `detail` is the connection's last
// error (the server's own words for a permissions violation).
std::string async_error_text(natsStatus status, std::string_view detail);

// Writes the asynchronous error line of each error the connection reports to standard error.
// Install with natsOptions_SetErrorHandler(opts, write_async_error, nullptr) on a connection of
// its own; the link's handler also remembers the client id and reports refused publishes.
void write_async_error(natsConnection* nc, natsSubscription* sub, natsStatus err, void* closure);

}  // namespace framework::natsx
