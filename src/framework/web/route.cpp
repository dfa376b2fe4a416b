/*
 * Stores route paths as a tree with one node per segment and finds the index of the route a
 * request path belongs to. Adding and matching split paths with the same function, so both see the
 * same segments. Matching prefers an exact segment and tries again without a known suffix only
 * when there is none.
 */
#include "framework/web/route.hpp"

#include <array>

namespace framework::web {

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    // Empty segments are dropped, so "/a//b/" and "/a/b" are the same path. The views point into
    // path, which must outlive them.
    if (!segment.empty()) segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

void RouteTree::add(std::string_view path, std::size_t index) {
  Node* node = &root_;
  for (std::string_view segment : path_segments(path)) {
    Node* next = nullptr;
    for (Node& child : node->children) {
      if (child.segment == segment) next = &child;
    }
    if (next == nullptr) {
      // Growing this list may move the siblings, so next is taken only afterwards.
      node->children.push_back(Node{std::string(segment), std::nullopt, {}});
      next = &node->children.back();
    }
    node = next;
  }
  // When a path is added twice, the first index stays.
  if (!node->index) node->index = index;
}

std::optional<std::size_t> RouteTree::match(std::string_view path) const {
  // "/" has no segments and so gives the root's own index.
  if (path.empty() || path.front() != '/') return std::nullopt;
  return match_from(root_, path_segments(path), 0);
}

std::optional<std::size_t> RouteTree::match_from(const Node& node,
                                                 const std::vector<std::string_view>& segments,
                                                 std::size_t at) {
  // A node that is only a prefix of longer routes has no index, which means no match.
  if (at == segments.size()) return node.index;
  const std::string_view segment = segments[at];
  bool exact = false;
  for (const Node& child : node.children) {
    if (child.segment != segment) continue;
    exact = true;
    if (auto found = match_from(child, segments, at + 1)) return found;
  }
  // An exact segment is final even if the rest fails: with routes "/a.json/x" and "/a/y", the path
  // "/a.json/y" finds nothing.
  if (exact) return std::nullopt;
  static constexpr std::array<std::string_view, 3> kSuffixes = {".json", ".xml", ".html"};
  for (std::string_view suffix : kSuffixes) {
    if (!segment.ends_with(suffix)) continue;
    // Applies at any depth: "/users.json/5" can reach "/users/5". A segment that is only a suffix
    // leaves empty text, which no child holds.
    const std::string_view bare = segment.substr(0, segment.size() - suffix.size());
    for (const Node& child : node.children) {
      if (child.segment != bare) continue;
      if (auto found = match_from(child, segments, at + 1)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace framework::web
