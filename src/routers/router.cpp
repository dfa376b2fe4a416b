#include "routers/router.hpp"

#include "controllers/MainController.hpp"

namespace routers {

using controllers::MainController;
using framework::web::Context;

namespace {

// A fresh controller per request, discarded when the handler ends.
template <asio::awaitable<void> (MainController::*Handler)()>
asio::awaitable<void> serve(Context& ctx) {
  MainController controller(ctx);
  co_await (controller.*Handler)();
}

}  // namespace

void Init(framework::web::Router& router) {
  router.add("/Device/Add", serve<&MainController::Device_Add>);
  router.add("/Device/Pu", serve<&MainController::Device_Pu>);
  router.add("/Device/List", serve<&MainController::Device_List>);
  router.add("/Device/Delete", serve<&MainController::Device_Del>);
  router.add("/ControlGroup/Add", serve<&MainController::ControlGroupAdd>);
  router.add("/ControlGroup/Pu", serve<&MainController::ControlGroupPu>);
  router.add("/ControlGroup/List", serve<&MainController::ControlGroup_List>);
  router.add("/ControlGroup/Delete", serve<&MainController::ControlGroupDel>);
}

}  // namespace routers
