// Form binding: fills a record from the request parameters, field by field in declared order,
// each field from the parameter named exactly as it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/timex/time.hpp"
#include "framework/web/params.hpp"

namespace controllers {

// Conversions of one parameter value by the kind of its field; false when the value does not
// read, leaving the field as it was.
[[nodiscard]] bool convert_value(std::string_view value, int64_t& field);
[[nodiscard]] bool convert_value(std::string_view value, std::string& field);
[[nodiscard]] bool convert_value(std::string_view value, framework::timex::Time& field);

// The text to convert for a parameter: nothing when it is absent or given once empty (the field
// stays as it is), the empty text when it is given more than once, else its one value.
std::optional<std::string_view> value_to_convert(const std::vector<std::string>* values);

// A text field whose value must be valid UTF-8 of at most max_chars code points (the size of
// its column).
struct TextLimit {
  std::string_view field;
  std::size_t max_chars = 0;
};

// Whether value is valid UTF-8 (no overlong forms, surrogates or values above U+10FFFF) of at
// most max_chars code points.
[[nodiscard]] bool fits_text_limit(std::string_view value, std::size_t max_chars);

// Whether value is valid UTF-8: no overlong forms, surrogates, values above U+10FFFF, stray or
// missing continuation bytes.
[[nodiscard]] bool is_utf8(std::string_view value);

// The name of the first text field of record that is not valid UTF-8; nothing when all are.
template <class R>
[[nodiscard]] std::optional<std::string_view> first_text_not_utf8(const R& record) {
  std::optional<std::string_view> found;
  R::fields(record, [&found](std::string_view name, const auto& field) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::string>) {
      if (!found && !is_utf8(field)) found = name;
    }
  });
  return found;
}

// Binds the parameters named exactly as the fields; gives the name of the first field that
// failed, or nothing. A text field named in limits fails when its value does not fit there.
// The fields before a failure keep what they were given, the failing field and those after it
// keep what they had.
template <class R>
[[nodiscard]] std::optional<std::string_view> bind_form(const framework::web::Params& params,
                                                        R& record,
                                                        std::span<const TextLimit> limits = {}) {
  std::optional<std::string_view> failed;
  R::fields(record, [&](std::string_view name, auto& field) {
    if (failed) return;
    const std::optional<std::string_view> value = value_to_convert(params.find(name));
    if (!value) return;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::string>) {
      for (const TextLimit& limit : limits) {
        if (limit.field == name && !fits_text_limit(*value, limit.max_chars)) {
          failed = name;
          return;
        }
      }
    }
    if (!convert_value(*value, field)) failed = name;
  });
  return failed;
}

}  // namespace controllers
