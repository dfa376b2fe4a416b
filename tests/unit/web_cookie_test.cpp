#include "framework/web/cookie.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using framework::web::find_cookie;

TEST(FindCookie, FollowsTheCookieSyntax) {
  struct Case {
    std::string line;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"User_tokey=abc", "abc"},
      {"a=1; User_tokey=abc; b=2", "abc"},
      {"  User_tokey=abc  ", "abc"},
      {"a=1;User_tokey=abc", "abc"},
      {"User_tokey=\"abc\"", "abc"},            // one pair of quotes removed
      {R"(User_tokey=""abc"")", std::nullopt},  // inner quotes make it invalid
      {"User_tokey=\"abc", std::nullopt},       // a lone quote is invalid
      {"User_tokey=\"", std::nullopt},
      {"User_tokey=a\\b", std::nullopt},             // backslash: invalid, ignored
      {"User_tokey=a\\b; User_tokey=good", "good"},  // the first valid one counts
      {"User_tokey=first; User_tokey=second", "first"},
      {"User_tokey=a b", "a b"},    // a space inside is allowed
      {"User_tokey= abc", " abc"},  // and kept: only the item is trimmed
      {"User_tokey=a\x7f", std::nullopt},
      {"User_tokey=\xe4\xb8\xad", std::nullopt},  // bytes beyond 0x7E
      {"User_tokey=a,b", "a,b"},
      {"User_tokey", ""},  // no "=": the empty value
      {"User_tokey=", ""},
      {"user_tokey=abc", std::nullopt},  // names are exact
      {"User_tokeyX=abc", std::nullopt},
      {"User_tokey =abc", "abc"},  // the name is trimmed
      {"x=\"; User_tokey=abc", "abc"},
      {";;User_tokey=v=w;;", "v=w"},  // split at the first "=" only
  };
  for (const auto& c : cases) {
    auto got = find_cookie(c.line, "User_tokey");
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(*got, *c.value) << c.line;
    }
  }
}

}  // namespace
