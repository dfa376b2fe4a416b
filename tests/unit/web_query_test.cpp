#include "framework/web/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "framework/web/params.hpp"

namespace {

using framework::web::kTooManyParameters;
using framework::web::Params;
using framework::web::parse_query;
using framework::web::url_unescape;

using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct QueryCase {
  std::string text;
  Pairs expected;     // every name with its values, in first-seen order
  std::string error;  // empty: no error
};

Pairs names_of(const Params& params, const Pairs& expected) {
  Pairs got;
  for (const auto& [name, values] : expected) {
    const std::vector<std::string>* found = params.find(name);
    got.emplace_back(name, found ? *found : std::vector<std::string>{});
  }
  return got;
}

TEST(ParseQuery, SplitsDecodesAndReportsTheFirstError) {
  const std::vector<QueryCase> cases = {
      {"", {}, ""},
      {"a=1", {{"a", {"1"}}}, ""},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, ""},
      {"a", {{"a", {""}}}, ""},
      {"a=", {{"a", {""}}}, ""},
      {"=v", {{"", {"v"}}}, ""},
      {"a=b=c", {{"a", {"b=c"}}}, ""},
      {"&&a=1&&", {{"a", {"1"}}}, ""},
      {"n+m=x+y", {{"n m", {"x y"}}}, ""},
      {"a=%41%62%2B%26%3d", {{"a", {"Ab+&="}}}, ""},
      {"%E4%B8%AD=%e6%96%87", {{"中", {"文"}}}, ""},
      {"a=%FF", {{"a", {"\xff"}}}, ""},
      {"User_tokey=abc%20def", {{"User_tokey", {"abc def"}}}, ""},
      // A ";" drops its part and is an error; the other parts stay.
      {"a=1;b=2", {{"a", {}}, {"b", {}}}, "invalid semicolon separator in query"},
      {"x=1&a=1;b=2&y=2",
       {{"x", {"1"}}, {"y", {"2"}}, {"a", {}}},
       "invalid semicolon separator in query"},
      {";", {}, "invalid semicolon separator in query"},
      // A bad escape in the name or the value drops the part.
      {"a=%zz&b=1", {{"a", {}}, {"b", {"1"}}}, "invalid URL escape \"%zz\""},
      {"%g1=1&b=2", {{"b", {"2"}}}, "invalid URL escape \"%g1\""},
      {"a=1%", {{"a", {}}}, "invalid URL escape \"%\""},
      {"a=%4", {{"a", {}}}, "invalid URL escape \"%4\""},
      {"a=%4x5", {{"a", {}}}, "invalid URL escape \"%4x\""},
      // Only the first error is told.
      {"a=%zz&b;c", {{"a", {}}}, "invalid URL escape \"%zz\""},
      {"b;c&a=%zz", {{"a", {}}}, "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    Params params;
    const std::string error = parse_query(c.text, params).message();
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(names_of(params, c.expected), c.expected) << c.text;
  }
}

TEST(ParseQuery, AppendsAfterValuesAlreadyThere) {
  // Body values come first and the URL query's follow: the order of the calls decides.
  Params params;
  ASSERT_EQ(parse_query("User_tokey=body", params).message(), "");
  ASSERT_EQ(parse_query("User_tokey=query&x=1", params).message(), "");
  EXPECT_EQ(params.get("User_tokey"), "body");
  EXPECT_EQ(*params.find("User_tokey"), (std::vector<std::string>{"body", "query"}));
  EXPECT_EQ(params.get("absent"), "");
  EXPECT_EQ(params.find("absent"), nullptr);
  EXPECT_EQ(params.get("user_tokey"), "");  // names are case-sensitive
}

TEST(ParseQuery, StopsAtTheMostValuesARequestMayHave) {
  // Body and URL query together: the second call finds the parameters nearly full.
  const auto names = [](std::size_t n, char prefix) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += prefix + std::to_string(i) + "&";
    return text;
  };
  Params params;
  EXPECT_EQ(parse_query(names(Params::kMaxValues - 1, 'b'), params).message(), "");
  EXPECT_FALSE(params.overflowed());
  EXPECT_EQ(parse_query(names(3, 'q'), params).message(), kTooManyParameters);
  EXPECT_TRUE(params.overflowed());
  EXPECT_EQ(params.get("q0"), "");  // the last one that fits
  EXPECT_EQ(params.find("q1"), nullptr);
  // Once full, nothing more is parsed.
  EXPECT_EQ(parse_query("late=1", params).message(), kTooManyParameters);
  EXPECT_EQ(params.find("late"), nullptr);
}

TEST(UrlUnescape, PlusIsASpaceOnlyWhenAsked) {
  struct Case {
    std::string text;
    bool plus_is_space;
    bool ok;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"/Device/List", false, true, "/Device/List"},
      {"/a+b", false, true, "/a+b"},
      {"/a+b", true, true, "/a b"},
      {"/%44evice%2fList", false, true, "/Device/List"},
      {"/%", false, false, ""},
      {"/%2", false, false, ""},
      {"/%2G", false, false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(url_unescape(c.text, c.plus_is_space, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.text;
    }
  }
}

}  // namespace
