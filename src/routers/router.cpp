#include "routers/router.hpp"

#include "controllers/MainController.hpp"

namespace routers {

using controllers::MainController;
using framework::web::Context;

namespace {

using framework::web::HeapTrimmer;

// A fresh controller per request, discarded when the handler ends.
template <asio::awaitable<void> (MainController::*Handler)()>
asio::awaitable<void> run(Context& ctx, HeapTrimmer& trimmer) {
  MainController controller(ctx, trimmer);
  co_await (controller.*Handler)();
}

// The route's handler. (The coroutine is a function of its own: a lambda's captures would not
// be copied into its frame.)
template <asio::awaitable<void> (MainController::*Handler)()>
framework::web::Handler serve(HeapTrimmer& trimmer) {
  return [&trimmer](Context& ctx) { return run<Handler>(ctx, trimmer); };
}

}  // namespace

void Init(framework::web::Router& router, HeapTrimmer& trimmer) {
  router.add("/Device/Add", serve<&MainController::Device_Add>(trimmer));
  router.add("/Device/Pu", serve<&MainController::Device_Pu>(trimmer));
  router.add("/Device/List", serve<&MainController::Device_List>(trimmer));
  router.add("/Device/Delete", serve<&MainController::Device_Del>(trimmer));
  router.add("/ControlGroup/Add", serve<&MainController::ControlGroupAdd>(trimmer));
  router.add("/ControlGroup/Pu", serve<&MainController::ControlGroupPu>(trimmer));
  router.add("/ControlGroup/List", serve<&MainController::ControlGroup_List>(trimmer));
  router.add("/ControlGroup/Delete", serve<&MainController::ControlGroupDel>(trimmer));
}

}  // namespace routers
