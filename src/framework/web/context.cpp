/*
 * Keeps a request's single answer, either as a whole string or as a source read while sending, and
 * looks up its headers and cookies. Both respond() overloads end in replace_answer(), which
 * overwrites unconditionally; answered_ is what makes later respond() calls do nothing.
 */
#include "framework/web/context.hpp"

#include <stdexcept>

#include "framework/web/cookie.hpp"

namespace framework::web {

std::string Context::cookie(std::string_view name) const {
  // Cookie may arrive on several header lines; a line without a valid match passes the search to
  // the next.
  auto [it, end] = headers_->equal_range(http::field::cookie);
  for (; it != end; ++it) {
    if (auto value = find_cookie(it->value(), name)) return std::string(*value);
  }
  return {};
}

std::string_view Context::header(std::string_view name) const {
  auto found = headers_->find(name);
  if (found == headers_->end()) return {};
  return found->value();
}

void Context::respond(unsigned status, std::string_view content_type, std::string body) {
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid response status " + std::to_string(status));
  }
  if (answered_) return;
  replace_answer(status, content_type, std::move(body));
}

void Context::respond(unsigned status, std::string_view content_type,
                      std::unique_ptr<BodySource> body) {
  if (answered_) return;
  respond(status, content_type, std::string());
  // Stored last, because replace_answer() resets source_; a status that throws leaves the context
  // unanswered.
  source_ = std::move(body);
}

void Context::replace_answer(unsigned status, std::string_view content_type, std::string body) {
  answered_ = true;
  status_ = status;
  content_type_.assign(content_type);
  body_ = std::move(body);
  source_.reset();
  envelope_code_ = 0;
}

}  // namespace framework::web
