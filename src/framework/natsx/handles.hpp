// Owners of the NATS C client's handles: each frees its handle with the client's own call.
#pragma once

#include <nats/nats.h>

#include <memory>

namespace framework::natsx {

template <class T, void (*Free)(T*)>
struct HandleDeleter {
  void operator()(T* handle) const noexcept { Free(handle); }
};

using OptionsPtr = std::unique_ptr<natsOptions, HandleDeleter<natsOptions, natsOptions_Destroy>>;
using MsgPtr = std::unique_ptr<natsMsg, HandleDeleter<natsMsg, natsMsg_Destroy>>;
using InboxPtr = std::unique_ptr<natsInbox, HandleDeleter<natsInbox, natsInbox_Destroy>>;
// Destroying a connection closes it first when it is still open.
using ConnectionPtr =
    std::unique_ptr<natsConnection, HandleDeleter<natsConnection, natsConnection_Destroy>>;
using SubscriptionPtr =
    std::unique_ptr<natsSubscription, HandleDeleter<natsSubscription, natsSubscription_Destroy>>;

}  // namespace framework::natsx
