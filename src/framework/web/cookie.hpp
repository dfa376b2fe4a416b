// Cookie values from a request's Cookie header lines, by the syntax of RFC 6265.
#pragma once

#include <optional>
#include <string_view>

namespace framework::web {

// The value of the first cookie of one Cookie header line named exactly name whose value is
// valid, without one pair of enclosing double quotes; nullopt when there is none. A value is
// valid when every byte is 0x20 to 0x7E and none is '"', ';' or '\'. Items are split at ";",
// trimmed, and split at their first "="; an item without "=" has the empty value.
std::optional<std::string_view> find_cookie(std::string_view header_line, std::string_view name);

}  // namespace framework::web
