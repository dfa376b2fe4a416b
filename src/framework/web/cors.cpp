#include "framework/web/cors.hpp"

namespace framework::web {

std::string_view CorsOrigins::find(std::string_view origin) const {
  for (const std::string& listed : origins_) {
    if (listed == origin) return listed;
  }
  return {};
}

bool is_preflight(std::string_view method, const http::fields& headers) {
  return method == "OPTIONS" && headers.find(http::field::origin) != headers.end() &&
         headers.find(http::field::access_control_request_method) != headers.end();
}

void add_cors_fields(std::string& head, std::string_view origin, bool preflight) {
  std::string fields;
  fields.append("Access-Control-Allow-Origin: ").append(origin).append("\r\n");
  // The page sends the user's cookies (credentials: 'include'): without this, on the preflight
  // and on the answer itself, the browser keeps the answer from it.
  fields.append("Access-Control-Allow-Credentials: true\r\n");
  if (preflight) {
    fields.append("Access-Control-Allow-Methods: ").append(kCorsAllowMethods).append("\r\n");
    fields.append("Access-Control-Allow-Headers: ").append(kCorsAllowHeaders).append("\r\n");
    fields.append("Access-Control-Max-Age: ").append(kCorsMaxAge).append("\r\n");
  }
  // The answer differs with Origin: a cache must not give it to a page of another origin.
  fields.append("Vary: Origin\r\n");
  // Before the empty line that ends the head.
  head.insert(head.size() - 2, fields);
}

}  // namespace framework::web
