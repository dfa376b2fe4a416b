// The route table: eight fixed paths, every method, one handler of MainController each.
#pragma once

#include "controllers/MainController.hpp"
#include "framework/web/router.hpp"

namespace routers {

// Start-up stage 5: registers the eight routes in table order. Their handlers use services,
// which must outlive the routes.
void Init(framework::web::Router& router, controllers::Services& services);

}  // namespace routers
