// The cookie parser. Input: a cookie name, a line feed, then one Cookie header line (without a
// line feed, the name is User_tokey).
//
// Properties: a value found lies inside the header line and is valid by RFC 6265; a valid cookie
// added at the end of the line is found exactly when nothing before it was, quoted or not.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "framework/web/cookie.hpp"

namespace {

using framework::web::find_cookie;
using fuzz::expect;

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool valid_value(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

void check_found(std::string_view header, const std::optional<std::string_view>& found) {
  if (!found) return;
  // An empty value may point anywhere; a value with bytes must be bytes of the line.
  if (!found->empty()) {
    expect(found->data() >= header.data() &&
               found->data() + found->size() <= header.data() + header.size(),
           "a cookie value lies inside the header line", header);
  }
  expect(valid_value(*found), "a cookie value is valid", *found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  std::string_view name = "User_tokey";
  if (const size_t nl = input.find('\n'); nl != std::string_view::npos) {
    name = input.substr(0, nl);
    input.remove_prefix(nl + 1);
  }
  const std::string_view header = input;
  const std::optional<std::string_view> found = find_cookie(header, name);
  check_found(header, found);

  // A name that an item can carry: nothing that splits items or names, no blank at either end.
  const bool usable = name.find_first_of(";=") == std::string_view::npos &&
                      (name.empty() || (!blank(name.front()) && !blank(name.back())));
  if (!usable) return 0;
  for (const std::string_view added : {"tok-1", "\"tok-2\""}) {
    std::string longer(header);
    longer.append("; ").append(name).push_back('=');
    longer.append(added);
    const std::optional<std::string_view> again = find_cookie(longer, name);
    check_found(longer, again);
    expect(again.has_value(), "a valid cookie at the end is found", longer);
    if (found) {
      expect(*again == *found, "the first valid cookie wins", longer);
    } else {
      const std::string_view bare =
          added.front() == '"' ? added.substr(1, added.size() - 2) : added;
      expect(*again == bare, "a valid cookie at the end gives its value, unquoted", longer);
    }
  }
  return 0;
}
