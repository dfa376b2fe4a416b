// MainController: the token gate and the eight handlers. A fresh controller serves each request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "Nats/NatsServer/Account.hpp"
#include "controllers/binding.hpp"
#include "framework/asio.hpp"
#include "framework/orm/storage_threads.hpp"
#include "framework/web/context.hpp"
#include "framework/web/heap_trimmer.hpp"
#include "framework/web/json.hpp"
#include "models/Account/User.hpp"
#include "models/Device/store.hpp"

namespace controllers {

// What the handlers use beside their request: owned by the application, shared by every request
// and outliving them all.
struct Services {
  // The token checks and the user-action logs.
  NatsServer::Account& account;
  // The records' storage operations.
  const models::Store& store;
  // Told when a long list's memory is freed.
  framework::web::HeapTrimmer& trimmer;
  // Where the storage jobs go from a thread that hosts no fibers.
  framework::orm::StorageThreads& storage_threads;
};

class MainController {
 public:
  MainController(framework::web::Context& ctx, Services& services)
      : ctx_(ctx), services_(services) {}

  asio::awaitable<void> Device_List();
  asio::awaitable<void> Device_Add();
  asio::awaitable<void> Device_Pu();
  asio::awaitable<void> Device_Del();

  asio::awaitable<void> ControlGroup_List();
  asio::awaitable<void> ControlGroupAdd();
  asio::awaitable<void> ControlGroupPu();
  asio::awaitable<void> ControlGroupDel();

 private:
  enum class Route { List, Change };
  // Verifies the caller's token; on refusal answers 201 and gives false. On a change route the
  // cookie token of a request the browser marks "Sec-Fetch-Site: cross-site" does not count:
  // another web site made it, and only a token parameter (which that site cannot know) passes.
  // A page of an origin listed in `corsorigins` is no other site: its cookie token counts.
  asio::awaitable<bool> gate(Route route);
  void answer(int16_t code, std::string msg,
              std::function<void(framework::web::JsonWriter&)> data = {});

  // The request record and the stored record it names, for modify and delete.
  template <class R>
  struct Owned {
    R request;
    R stored;
  };
  // Modify and delete up to their change: the gate, the request record bound (the text its log
  // carries held to its column by limits), the stored record read by its Id with read_by_id and
  // checked to be the caller's tenant's. On any failure the answer is given and nothing comes
  // back.
  template <class R>
  asio::awaitable<std::optional<Owned<R>>> read_own(
      std::span<const TextLimit> limits,
      framework::Result<R> (models::Store::*read_by_id)(framework::orm::Waiter&, int64_t) const);
  // The user-action log of a change by the caller.
  void log_change(const char* title, const std::string& text);

  framework::web::Context& ctx_;
  Services& services_;
  models::User user_;
  int64_t pid_ = 0;  // the caller's tenant, from the verification reply
};

}  // namespace controllers
