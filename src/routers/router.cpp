#include "routers/router.hpp"

#include "controllers/MainController.hpp"

namespace routers {

using controllers::MainController;
using controllers::Services;
using framework::web::Context;

namespace {

// A fresh controller per request, discarded when the handler ends.
template <asio::awaitable<void> (MainController::*Handler)()>
asio::awaitable<void> run(Context& ctx, Services& services) {
  MainController controller(ctx, services);
  co_await (controller.*Handler)();
}

// The route's handler. (The coroutine is a function of its own: a lambda's captures would not
// be copied into its frame.)
template <asio::awaitable<void> (MainController::*Handler)()>
framework::web::Handler serve(Services& services) {
  return [&services](Context& ctx) { return run<Handler>(ctx, services); };
}

}  // namespace

void Init(framework::web::Router& router, Services& services) {
  router.add("/Device/Add", serve<&MainController::Device_Add>(services));
  router.add("/Device/Pu", serve<&MainController::Device_Pu>(services));
  router.add("/Device/List", serve<&MainController::Device_List>(services));
  router.add("/Device/Delete", serve<&MainController::Device_Del>(services));
  router.add("/ControlGroup/Add", serve<&MainController::ControlGroupAdd>(services));
  router.add("/ControlGroup/Pu", serve<&MainController::ControlGroupPu>(services));
  router.add("/ControlGroup/List", serve<&MainController::ControlGroup_List>(services));
  router.add("/ControlGroup/Delete", serve<&MainController::ControlGroupDel>(services));
}

}  // namespace routers
