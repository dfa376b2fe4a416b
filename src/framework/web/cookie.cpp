/*
 * Scans one Cookie header line item by item without copying, so the result is a view into
 * header_line and lives only as long as that text. A matching name alone does not end the search:
 * an invalid value sends it on to the next item.
 */
#include "framework/web/cookie.hpp"

namespace framework::web {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool valid_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> find_cookie(std::string_view header_line, std::string_view name) {
  std::string_view rest = header_line;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view item = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    // Without "=", eq is npos and the whole item is taken as the name.
    if (trim(item.substr(0, eq)) != name) continue;
    // The value keeps its own blanks: only the item as a whole is trimmed.
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    // The size test keeps a lone quote from counting as both ends; it stays in the value and
    // valid_value() refuses it.
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (valid_value(value)) return value;
  }
  return std::nullopt;
}

}  // namespace framework::web
