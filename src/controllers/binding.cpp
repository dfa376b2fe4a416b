#include "controllers/binding.hpp"

#include <limits>

#include "framework/text/utf8.hpp"

namespace controllers {

bool convert_value(std::string_view value, int64_t& field) {
  // Decimal only: a sign, then digits and nothing else; no spaces, base prefixes or separators.
  bool negative = false;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    negative = value[0] == '-';
    value.remove_prefix(1);
  }
  if (value.empty()) return false;
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // Two's complement: the negated magnitude is exact down to the lowest value.
  field = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
  return true;
}

bool convert_value(std::string_view value, std::string& field) {
  field.assign(value);
  return true;
}

bool convert_value(std::string_view value, framework::timex::Time& field) {
  return framework::timex::parse_form_time(value, field);
}

std::optional<std::string_view> value_to_convert(const std::vector<std::string>* values) {
  if (values == nullptr || values->empty()) return std::nullopt;
  if (values->size() > 1) return std::string_view{};
  if (values->front().empty()) return std::nullopt;
  return std::string_view{values->front()};
}

bool is_utf8(std::string_view value) {
  for (std::size_t at = 0; at < value.size();) {
    const framework::text::CodePoint c = framework::text::decode_utf8(value, at);
    if (!c.valid) return false;
    at += c.size;
  }
  return true;
}

bool fits_text_limit(std::string_view value, std::size_t max_chars) {
  // No code point takes more than four bytes: a longer value has too many, whatever it holds.
  if (value.size() / 4 > max_chars) return false;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < value.size(); ++chars) {
    if (chars == max_chars) return false;
    const framework::text::CodePoint c = framework::text::decode_utf8(value, at);
    if (!c.valid) return false;
    at += c.size;
  }
  return true;
}

}  // namespace controllers
