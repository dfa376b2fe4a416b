// Cross-origin reading of answers (the CORS protocol) for a fixed list of origins: a page served
// from one of them may read the answers, with the user's cookies; a page of any other origin may
// not. Off while the list is empty.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/asio.hpp"

namespace framework::web {

// What a preflight from a listed origin is told: the methods and request headers a page may
// use, and how long its browser may keep that answer.
inline constexpr std::string_view kCorsAllowMethods = "GET, POST";
inline constexpr std::string_view kCorsAllowHeaders = "Content-Type";
inline constexpr std::string_view kCorsMaxAge = "600";

class CorsOrigins {
 public:
  // No origin: off.
  CorsOrigins() = default;
  // origins: each exactly as a browser sends it in Origin (scheme://host[:port]).
  explicit CorsOrigins(std::vector<std::string> origins) : origins_(std::move(origins)) {}

  bool enabled() const { return !origins_.empty(); }
  // The listed origin equal to origin byte for byte; "" when none is. Costs at most one
  // comparison of origin's size per listed origin.
  std::string_view find(std::string_view origin) const;

 private:
  std::vector<std::string> origins_;
};

// Whether a request is a CORS preflight: OPTIONS with Origin and Access-Control-Request-Method.
bool is_preflight(std::string_view method, const http::fields& headers);

// Adds to a complete answer head (ending in its empty line) the fields that let a page of the
// listed origin read the answer with the user's cookies: Access-Control-Allow-Origin,
// -Allow-Credentials and Vary: Origin, and for a preflight also the methods, headers and age it
// is allowed.
void add_cors_fields(std::string& head, std::string_view origin, bool preflight);

}  // namespace framework::web
