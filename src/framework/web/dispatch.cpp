/*
 * Turns the method, target and Content-Type of a request head into plain decisions, with no I/O.
 * One method table answers both whether a method is known and what the Allow text says, so the two
 * can't disagree. Target parsing and body planning keep no state between calls: they report
 * through their outputs, and a bad Content-Type becomes a Status inside the plan for the caller to
 * act on.
 */
#include "framework/web/dispatch.hpp"

#include <array>

#include "framework/web/media_type.hpp"
#include "framework/web/query.hpp"

namespace framework::web {
namespace {

// A letter must come first; digits, '+', '-' and '.' count only after it, so "h2" passes and "2h"
// does not.
bool is_scheme(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool more = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !more)) return false;
  }
  return true;
}

// Keep the size equal to the entries: a spare slot would be an empty view, which an empty method
// would match.
constexpr std::array<std::string_view, 16> kMethods = {
    "GET",     "POST",  "PUT",  "DELETE", "PATCH",    "OPTIONS",   "HEAD", "TRACE",
    "CONNECT", "MKCOL", "COPY", "MOVE",   "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK"};

}  // namespace

bool is_known_method(std::string_view method) {
  for (std::string_view known : kMethods) {
    if (known == method) return true;
  }
  return false;
}

std::string_view allowed_methods() {
  // Built on the first call and kept for the program's life, so the returned view stays valid.
  static const std::string text = [] {
    std::string joined;
    for (std::string_view known : kMethods) {
      if (!joined.empty()) joined.append(", ");
      joined.append(known);
    }
    return joined;
  }();
  return text;
}

bool parse_target(std::string_view target, std::string& path, std::string_view& query) {
  // On success query is a view into target, still escaped, and lives no longer than target's
  // bytes.
  query = {};
  path.clear();
  if (target == "*") {
    path.assign(1, '*');
    return true;
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // Absolute form: only the path and query count.
    const std::size_t sep = rest.find("://");
    if (sep == std::string_view::npos || !is_scheme(rest.substr(0, sep))) return false;
    rest.remove_prefix(sep + 3);
    const std::size_t end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // Split before unescaping, so a "%3F" in the path starts no query.
  const std::size_t mark = rest.find('?');
  if (mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  return url_unescape(rest, false, path);
}

BodyPlan plan_body(std::string_view method, std::string_view content_type) {
  BodyPlan plan;
  const bool form_method = method == "POST" || method == "PUT" || method == "PATCH";
  MediaType media;
  if (form_method) {
    // No Content-Type at all reads as an opaque body.
    const Status parsed =
        parse_media_type(content_type.empty() ? "application/octet-stream" : content_type, media);
    if (parsed.failed()) plan.media_error = Status::failure("Content-Type: " + parsed.message());
  }
  if (content_type.find("multipart/form-data") != std::string_view::npos) {
    plan.form = BodyForm::Multipart;
    // The other methods have not parsed the header yet; a failed parse is reset so that no partial
    // result passes the check below.
    if (!form_method && parse_media_type(content_type, media).failed()) media = MediaType{};
    if (media.type != "multipart/form-data") {
      plan.multipart_error = Status::failure("request Content-Type isn't multipart/form-data");
    } else if (const std::string* boundary = media.param("boundary")) {
      plan.boundary = *boundary;
    } else {
      plan.multipart_error = Status::failure("no multipart boundary param in Content-Type");
    }
    return plan;
  }
  if (form_method && plan.media_error.ok() && media.type == "application/x-www-form-urlencoded") {
    plan.form = BodyForm::UrlEncoded;
  }
  return plan;
}

}  // namespace framework::web
