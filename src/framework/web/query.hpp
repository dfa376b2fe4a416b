// The URL-encoded form rules, used for the URL query and for URL-encoded request bodies.
#pragma once

#include <string>
#include <string_view>

#include "framework/status.hpp"
#include "framework/web/params.hpp"

namespace framework::web {

// Decodes %XX escapes into out (replacing its content); with plus_is_space, "+" stands for a
// space. Gives false when an escape is invalid ("%" not followed by two hex digits).
[[nodiscard]] bool url_unescape(std::string_view text, bool plus_is_space, std::string& out);

// Splits text at "&", each part at its first "=" into name and value, both decoded ("+" and
// %XX), and appends the pairs to params in order; empty parts are skipped and a part without "="
// has the empty value. A part holding ";" or an invalid escape is dropped and the first such
// problem is the failure; the other parts are still added. Once
// params holds as many values as it takes, parsing stops with kTooManyParameters.
inline constexpr std::string_view kTooManyParameters = "too many parameters (more than 10000)";
Status parse_query(std::string_view text, Params& params);

}  // namespace framework::web
