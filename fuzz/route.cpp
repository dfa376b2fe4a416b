// The route matcher. Input: a decoded URL path, then more routes, one a line, registered after
// the service's eight.
//
// Properties: repeated and trailing slashes change nothing; a route found has as many segments
// as the path, each the same or the same with a ".json", ".xml" or ".html" suffix; a path whose
// segments are exactly those of a route reaches the first route registered with them.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "framework/web/route.hpp"

namespace {

using framework::web::path_segments;
using framework::web::RouteTree;
using fuzz::expect;

constexpr std::array<std::string_view, 8> kServiceRoutes = {
    "/Device/Add",       "/Device/Pu",       "/Device/List",       "/Device/Delete",
    "/ControlGroup/Add", "/ControlGroup/Pu", "/ControlGroup/List", "/ControlGroup/Delete"};
constexpr size_t kMaxExtraRoutes = 16;

std::string doubled_slashes(std::string_view path) {
  std::string out;
  for (char c : path) {
    out.push_back(c);
    if (c == '/') out.push_back('/');
  }
  return out;
}

bool same_or_suffixed(std::string_view segment, std::string_view route_segment) {
  if (segment == route_segment) return true;
  for (std::string_view suffix : {".json", ".xml", ".html"}) {
    if (segment.size() == route_segment.size() + suffix.size() &&
        segment.starts_with(route_segment) && segment.ends_with(suffix)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const size_t nl = input.find('\n');
  const std::string_view path = input.substr(0, nl);

  std::vector<std::string_view> routes(kServiceRoutes.begin(), kServiceRoutes.end());
  if (nl != std::string_view::npos) {
    std::string_view rest = input.substr(nl + 1);
    while (!rest.empty() && routes.size() < kServiceRoutes.size() + kMaxExtraRoutes) {
      const size_t end = rest.find('\n');
      routes.push_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
  }
  RouteTree tree;
  for (size_t i = 0; i < routes.size(); ++i) tree.add(routes[i], i);

  const auto found = tree.match(path);
  if (!path.starts_with('/')) {
    expect(!found, "a path not beginning with '/' matches nothing", path);
    return 0;
  }
  expect(tree.match(doubled_slashes(path)) == found, "repeated slashes change nothing", path);
  expect(tree.match(std::string(path) + "/") == found, "a trailing slash changes nothing", path);

  const std::vector<std::string_view> segments = path_segments(path);
  if (found) {
    expect(*found < routes.size(), "a match is a registered route", path);
    const std::vector<std::string_view> route = path_segments(routes[*found]);
    expect(route.size() == segments.size(), "a route found has the path's segment count", path);
    for (size_t i = 0; i < segments.size(); ++i) {
      expect(same_or_suffixed(segments[i], route[i]),
             "each segment is the route's, or it with a suffix", path);
    }
  }
  for (size_t i = 0; i < routes.size(); ++i) {
    if (path_segments(routes[i]) != segments) continue;
    expect(found && *found == i, "an exact path reaches the first route registered with it", path);
    break;
  }
  return 0;
}
