/*
 * Looks paths up in a RouteTree and compares the number each route was added with, covering empty
 * segments, suffixes and repeated registrations.
 */
#include "framework/web/route.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using framework::web::RouteTree;

// Stands for "no match" in the tables, so it must differ from every number a route is added with;
// the highest here is 7.
constexpr std::size_t kNone = 99;

// A route's number is its position in paths, so reordering the list changes the expected numbers
// in the tests.
RouteTree service_routes() {
  RouteTree tree;
  const std::vector<std::string> paths = {
      "/Device/Add",       "/Device/Pu",       "/Device/List",       "/Device/Delete",
      "/ControlGroup/Add", "/ControlGroup/Pu", "/ControlGroup/List", "/ControlGroup/Delete"};
  for (std::size_t i = 0; i < paths.size(); ++i) tree.add(paths[i], i);
  return tree;
}

TEST(RouteTree, MatchesSegmentsWithTheSuffixRule) {
  const RouteTree tree = service_routes();
  struct Case {
    std::string path;
    std::size_t route;
  };
  const std::vector<Case> cases = {
      {"/Device/List", 2},
      {"/Device/List/", 2},
      {"//Device//List", 2},
      {"/Device/List.json", 2},
      {"/Device.xml/List", 2},
      {"/Device.html/List", 2},
      {"/Device.html/List.xml/", 2},
      {"/ControlGroup/Delete", 7},
      {"/Device/Add", 0},
      {"/device/list", kNone},  // case-sensitive
      {"/Device/LIST", kNone},
      {"/Device/List/x", kNone},  // more segments than a route
      {"/Device", kNone},         // fewer
      {"/", kNone},
      {"", kNone},
      {"Device/List", kNone},  // must begin with "/"
      {"*", kNone},
      {"/Device/List.txt", kNone},        // not one of the suffixes
      {"/Device/List.json.json", kNone},  // only one suffix comes off
      {"/Device/.json", kNone},
      {"/Device/List.JSON", kNone},
  };
  for (const auto& c : cases) {
    const std::optional<std::size_t> got = tree.match(c.path);
    EXPECT_EQ(got.value_or(kNone), c.route) << c.path;
  }
}

TEST(RouteTree, AnExactSegmentWinsOverTheSuffixRule) {
  RouteTree tree;
  tree.add("/a.json/x", 0);
  tree.add("/a/x", 1);
  // Only "/a" has a "y" below it. Once "a.json" has matched as a segment of its own, the search
  // does not go back to try "a", so "/a.json/y" finds nothing, while "/a.xml/x" loses its suffix
  // and reaches route 1.
  tree.add("/a/y", 2);
  EXPECT_EQ(tree.match("/a.json/x").value_or(kNone), 0u);
  EXPECT_EQ(tree.match("/a.xml/x").value_or(kNone), 1u);
  // "a.json" names a segment of its own, so the suffix is not taken off.
  EXPECT_EQ(tree.match("/a.json/y").value_or(kNone), kNone);
  tree.add("/a/x", 7);  // the first registration stays
  EXPECT_EQ(tree.match("/a/x").value_or(kNone), 1u);
}

}  // namespace
