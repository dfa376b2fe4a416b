/*
 * Splits a media type header into a lower-case type and its parameters, in one pass from left to
 * right. The helpers that take from a string_view shorten the caller's view, so each step begins
 * where the last one stopped. The part before the first semicolon is checked first, then
 * name=value pairs are read until the text runs out. A failure leaves in the result what was
 * stored before it.
 */
#include "framework/web/media_type.hpp"

#include "framework/ascii.hpp"

namespace framework::web {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool is_special(char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(c) != std::string_view::npos;
}

bool is_token_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  // Blanks, control characters and non-ASCII bytes end a token, as the specials do.
  return b > 0x20 && b < 0x7F && !is_special(c);
}

void skip_space(std::string_view& s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
}

std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_token_char(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted string (backslash escapes a following special character) or a token. Gives false
// when neither is there.
bool take_value(std::string_view& s, std::string& value) {
  value.clear();
  if (s.empty() || s.front() != '"') {
    std::string_view token = take_token(s);
    value.assign(token);
    // An empty token is a failure, while a quoted "" is a valid empty value.
    return !token.empty();
  }
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash before any other character is kept, so "C:\dir" stays whole, while \" gives a
    // bare quote.
    if (c == '\\' && i + 1 < s.size() && is_special(s[i + 1])) {
      value.push_back(s[++i]);
    } else {
      value.push_back(c);
    }
  }
  return false;  // no closing quote
}

}  // namespace

const std::string* MediaType::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    // Parsed names are lower case and the match is exact, so name must be lower case too.
    if (key == name) return &value;
  }
  return nullptr;
}

Status parse_media_type(std::string_view text, MediaType& out) {
  out = MediaType{};
  const std::size_t semi = text.find(';');
  std::string_view base = text.substr(0, semi);
  while (!base.empty() && is_space(base.front())) base.remove_prefix(1);
  while (!base.empty() && is_space(base.back())) base.remove_suffix(1);

  std::string_view rest = base;
  if (take_token(rest).empty()) return Status::failure("no media type");
  // The subtype is optional: a bare "form-data" passes as a type.
  if (!rest.empty()) {
    if (rest.front() != '/') return Status::failure("expected slash after first token");
    rest.remove_prefix(1);
    if (take_token(rest).empty()) return Status::failure("expected token after slash");
    if (!rest.empty()) return Status::failure("unexpected content after media subtype");
  }
  out.type = lower(base);

  // The semicolon stays in params, so that each round of the loop can expect one first.
  std::string_view params = semi == std::string_view::npos ? std::string_view{} : text.substr(semi);
  std::string value;
  while (true) {
    skip_space(params);
    if (params.empty()) break;
    if (params.front() != ';') return Status::failure("invalid media parameter");
    params.remove_prefix(1);
    skip_space(params);
    if (params.empty()) break;  // a trailing ";"
    std::string name = lower(take_token(params));
    if (name.empty()) return Status::failure("invalid media parameter");
    skip_space(params);
    if (params.empty() || params.front() != '=') return Status::failure("invalid media parameter");
    params.remove_prefix(1);
    skip_space(params);
    if (!take_value(params, value)) return Status::failure("invalid media parameter");
    if (out.param(name) != nullptr) return Status::failure("duplicate parameter name");
    out.params.emplace_back(std::move(name), value);
  }
  return {};
}

}  // namespace framework::web
