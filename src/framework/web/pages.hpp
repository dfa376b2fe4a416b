// The HTML pages the HTTP layer answers with itself: the error pages (title and heading the
// reason phrase, a short explanation, a link to "/") and the page of a failed handler.
#pragma once

#include <string>
#include <string_view>

namespace framework::web {

inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
// The media type of the service's JSON envelopes.
inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// The standard reason phrase of a status, or "status code N" for one without.
std::string reason_phrase(unsigned status);

// The error page of a status.
std::string error_page(unsigned status);

struct CrashReport {
  std::string_view error;  // the server name and the error, joined by ":"
  std::string_view method;
  std::string_view uri;     // the request target as sent
  std::string_view client;  // the client address
  std::string_view stack;   // one frame a line
};

std::string crash_page(const CrashReport& report);

// Text made safe inside HTML element content and attribute values.
std::string html_escape(std::string_view text);

}  // namespace framework::web
