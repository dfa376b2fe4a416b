#include "framework/web/router.hpp"

#include <utility>

namespace framework::web {

void Router::add(std::string path, Handler handler) {
  tree_.add(path, routes_.size());
  routes_.push_back(Route{std::move(path), std::move(handler)});
}

const Router::Route* Router::match(std::string_view path) const {
  auto index = tree_.match(path);
  return index ? &routes_[*index] : nullptr;
}

}  // namespace framework::web
