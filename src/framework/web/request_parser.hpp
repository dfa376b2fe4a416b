// The server's request parser: Beast's, with the server's head limit, no body limit of its own
// (each kind of body is counted by its reader), and a field too long for Beast's header
// container refused as an error instead of thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/asio.hpp"

namespace framework::web {

// Cookies can be long; far beyond the usual 8 KiB.
inline constexpr std::uint32_t kHeaderLimit = 1 << 20;
// Beast keeps a field's name and value lengths (each plus two bytes) in 16 bits.
inline constexpr std::size_t kMaxFieldBytes = 65535 - 2;

class RequestParser : public http::request_parser<http::buffer_body> {
 public:
  RequestParser();

  // Whether parsing stopped at a field longer than kMaxFieldBytes: in the head (answered 431,
  // like a head over its limit) or in a chunked body's trailer (answered 400).
  bool field_too_long() const { return field_too_long_; }

 private:
  void on_field_impl(http::field name, std::string_view name_string, std::string_view value,
                     beast::error_code& ec) override;

  bool field_too_long_ = false;
};

}  // namespace framework::web
