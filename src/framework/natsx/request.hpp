// Asynchronous request and reply over the NATS C client.
//
// Each connection gets one reply subscription, "_INBOX.<22 letters and digits>.*", made by its
// first request; every request publishes with the reply subject of that prefix plus 8 random
// letters and digits, and waits in a table under those 8 characters. The library's delivery
// thread only matches a reply to its waiter and posts it to the waiting coroutine's executor, so
// no thread of the library and no I/O thread ever blocks on a reply.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <string>
#include <string_view>

#include "framework/asio.hpp"

namespace framework::natsx {

struct RequestResult {
  // NATS_OK, NATS_TIMEOUT, NATS_NO_RESPONDERS, NATS_CONNECTION_CLOSED, or the publish error.
  natsStatus status = NATS_OK;
  std::string payload;  // the reply's payload when status is NATS_OK

  bool ok() const { return status == NATS_OK; }
  // "nats: timeout", "nats: no responders available for request", ...
  std::string error() const;
};

// Sets the options the request path relies on: the closed callback that fails every waiting
// request at once when the connection is closed for good, and writing each message as it is
// published instead of through the client's delayed flusher. Call before natsConnection_Connect;
// it replaces a closed callback set earlier. Without it, waiting requests end by their time-out.
void prepare_options(natsOptions* opts);

// Publishes payload on subject with a fresh reply subject and completes with the first reply,
// or with an error: after `timeout` (NATS_TIMEOUT), at once on the no-responders status, at once
// when the connection closes for good, at once when the publish fails. A reply that comes later,
// or a second one, is dropped. Safe from any number of coroutines and threads at once.
[[nodiscard]] asio::awaitable<RequestResult> request(natsConnection* nc, std::string_view subject,
                                                     std::string_view payload,
                                                     std::chrono::milliseconds timeout);

}  // namespace framework::natsx
