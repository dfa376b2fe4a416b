// Media types of Content-Type headers: "type/subtype" (lower-cased) and ";"-separated parameters
// whose values are tokens or quoted strings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/status.hpp"

namespace framework::web {

struct MediaType {
  std::string type;  // lower case, for example "multipart/form-data"
  std::vector<std::pair<std::string, std::string>> params;  // names lower case

  // The value of a parameter, or nullptr.
  const std::string* param(std::string_view name) const;
};

// Parses text into out. A trailing ";" is allowed; a repeated parameter name is a failure.
Status parse_media_type(std::string_view text, MediaType& out);

}  // namespace framework::web
