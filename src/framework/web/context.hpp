// What a handler sees of a request and how it answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/asio.hpp"
#include "framework/phases.hpp"
#include "framework/web/body_source.hpp"
#include "framework/web/params.hpp"

namespace framework::web {

// One per request; lives while the handler runs. The request's headers must outlive it.
class Context {
 public:
  Context(std::string_view method, std::string_view path, const http::fields& headers)
      : method_(method), path_(path), headers_(&headers) {}

  std::string_view method() const { return method_; }
  // The decoded URL path.
  std::string_view path() const { return path_; }
  // The collected request parameters.
  const Params& params() const { return params_; }
  Params& mutable_params() { return params_; }
  // The first valid cookie of that name from the Cookie headers (RFC 6265 syntax, one pair of
  // enclosing quotes removed); "" when none is valid.
  std::string cookie(std::string_view name) const;
  // The first value of a request header; "" when absent.
  std::string_view header(std::string_view name) const;

  // The request target as sent and the client address; "" unless the server set them.
  std::string_view uri() const { return uri_; }
  std::string_view client_address() const { return client_; }
  void set_origin(std::string_view uri, std::string_view client) {
    uri_ = uri;
    client_ = client;
  }

  // The request's Origin when it is one of the origins whose pages may read the answers
  // (cors.hpp); "" otherwise, and always while none is listed.
  std::string_view allowed_origin() const { return allowed_origin_; }
  void set_allowed_origin(std::string_view origin) { allowed_origin_ = origin; }

  // The handler's one answer; Server and exact Content-Length are added, HEAD sends no body.
  // Only the first call counts. A status outside 100 to 999 throws std::invalid_argument.
  void respond(unsigned status, std::string_view content_type, std::string body);

  // The same with a body made while it is sent (see body_source.hpp).
  void respond(unsigned status, std::string_view content_type, std::unique_ptr<BodySource> body);

  bool answered() const { return answered_; }
  // 200 when nothing was answered.
  unsigned status() const { return answered_ ? status_ : 200; }
  std::string_view content_type() const { return content_type_; }
  // The body answered whole; empty when it is made while sent.
  const std::string& body() const { return body_; }
  // The body made while sent; null when it is answered whole.
  BodySource* body_source() const { return source_.get(); }
  // The body's size: the whole body's, or the source's once measured.
  std::size_t body_size() const { return source_ ? source_->size() : body_.size(); }
  // Replaces whatever was answered (the server's own pages).
  void replace_answer(unsigned status, std::string_view content_type, std::string body);
  // The Code of the envelope answered, for the server's counts; 0: the answer is no envelope.
  void set_envelope_code(int code) { envelope_code_ = code; }
  int envelope_code() const { return envelope_code_; }
  // The request's steps, stamped in builds that time them (framework/phases.hpp).
  phases::Record& phases() { return phases_; }

 private:
  std::string_view method_;
  std::string_view path_;
  const http::fields* headers_;
  std::string_view uri_;
  std::string_view client_;
  std::string_view allowed_origin_;
  Params params_;
  bool answered_ = false;
  unsigned status_ = 200;
  std::string content_type_;
  std::string body_;
  std::unique_ptr<BodySource> source_;
  int envelope_code_ = 0;
  [[no_unique_address]] phases::Record phases_;  // empty unless the build times requests
};

}  // namespace framework::web
