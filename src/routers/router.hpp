// The route table: eight fixed paths, every method, one handler of MainController each.
#pragma once

#include "framework/web/router.hpp"

namespace routers {

// Start-up stage 5: registers the eight routes in table order.
void Init(framework::web::Router& router);

}  // namespace routers
