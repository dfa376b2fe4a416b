// Form binding: fills a record from the request parameters, field by field in declared order,
// each field from the parameter named exactly as it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Binds the parameters named exactly as the fields; gives the name of the first field that
// failed, or nothing. The fields before a failure keep what they were given, the failing field
// and those after it keep what they had.
template <class R>
[[nodiscard]] std::optional<std::string_view> bind_form(const framework::web::Params& params,
                                                        R& record) {
  std::optional<std::string_view> failed;
  R::fields(record, [&](std::string_view name, auto& field) {
    if (failed) return;
    const std::optional<std::string_view> value = value_to_convert(params.find(name));
    if (value && !convert_value(*value, field)) failed = name;
  });
  return failed;
}

}  // namespace controllers
