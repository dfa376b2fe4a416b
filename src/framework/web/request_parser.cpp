#include "framework/web/request_parser.hpp"

#include <limits>

namespace framework::web {

RequestParser::RequestParser() {
  header_limit(kHeaderLimit);
  // Boost 1.74 compares an unset limit as smaller than any length, so "no limit" is the
  // largest one.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::on_field_impl(http::field name, std::string_view name_string,
                                  std::string_view value, beast::error_code& ec) {
  // Beast's container throws std::length_error for these, from inside whatever read is
  // parsing; the head limit's error ends the read like any other malformed head instead.
  if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    field_too_long_ = true;
    ec = http::error::header_limit;
    return;
  }
  get().insert(name, name_string, value);
}

}  // namespace framework::web
