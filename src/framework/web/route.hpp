// Route matching on the decoded URL path: fixed routes made of "/"-separated segments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework::web {

// A path must begin with "/"; empty segments are skipped (repeated or trailing slashes) and
// segments compare exactly, case-sensitively. A segment that matches no route segment but ends
// in ".json", ".xml" or ".html" (tried in this order) is compared again without that suffix.
class RouteTree {
 public:
  // Registers a route under a caller-chosen index; a path registered twice keeps the first.
  void add(std::string_view path, std::size_t index);
  // The index of the route that path reaches.
  std::optional<std::size_t> match(std::string_view path) const;

 private:
  struct Node {
    std::string segment;
    std::optional<std::size_t> index;  // set when a route ends here
    std::vector<Node> children;
  };
  static std::optional<std::size_t> match_from(const Node& node,
                                               const std::vector<std::string_view>& segments,
                                               std::size_t at);
  Node root_;
};

// The non-empty "/"-separated segments of a path (which must begin with "/").
std::vector<std::string_view> path_segments(std::string_view path);

}  // namespace framework::web
