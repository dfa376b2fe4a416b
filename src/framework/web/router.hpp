// The route table: each fixed path with its handler, written once at start-up and read-only while
// serving.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/asio.hpp"
#include "framework/web/context.hpp"
#include "framework/web/route.hpp"

namespace framework::web {

using Handler = std::function<asio::awaitable<void>(Context&)>;

class Router {
 public:
  struct Route {
    std::string path;
    Handler handler;
  };

  // Every request method reaches the handler; a path added twice keeps its first handler.
  void add(std::string path, Handler handler);
  // The route a decoded URL path reaches (matching rules in route.hpp), or nullptr.
  const Route* match(std::string_view path) const;
  // Every route, in the order added; match() gives pointers into this.
  const std::vector<Route>& routes() const { return routes_; }

 private:
  RouteTree tree_;
  std::vector<Route> routes_;
};

}  // namespace framework::web
