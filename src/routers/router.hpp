// The route table: eight fixed paths, every method, one handler of MainController each.
#pragma once

#include "framework/web/heap_trimmer.hpp"
#include "framework/web/router.hpp"

namespace routers {

// Start-up stage 5: registers the eight routes in table order. Their handlers tell trimmer
// when a long list's memory is freed; it must outlive the routes.
void Init(framework::web::Router& router, framework::web::HeapTrimmer& trimmer);

}  // namespace routers
