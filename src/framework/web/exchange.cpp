#include "framework/web/exchange.hpp"

#include <cstdio>
#include <ctime>
#include <utility>

#include "framework/ascii.hpp"
#include "framework/log/console.hpp"
#include "framework/web/dispatch.hpp"
#include "framework/web/pages.hpp"
#include "framework/web/query.hpp"
#include "framework/web/request_line.hpp"

namespace framework::web {

namespace log = framework::log;

namespace {

// The Date header value, formatted once a second per thread (a cache only).
std::string_view http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                  tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached = now;
  }
  return text;
}

}  // namespace

void format_answer_head(std::string& out, unsigned version, unsigned status,
                        std::string_view content_type, std::size_t body_size,
                        std::string_view server_name, bool keep_alive) {
  out.clear();
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status)).push_back(' ');
  if (status == 200) {
    out.append("OK");
  } else {
    out.append(reason_phrase(status));
  }
  // RFC 9110 15.5.6: a 405 names the methods that the target takes.
  if (status == 405) out.append("\r\nAllow: ").append(allowed_methods());
  // An envelope is the answer for one user: no shared cache keeps it, no browser reads it as
  // anything but JSON.
  const bool envelope = content_type == kJsonType;
  if (envelope) out.append("\r\nCache-Control: no-store");
  // A 204 has no body and so no length (RFC 9110, 8.6).
  if (status != 204) out.append("\r\nContent-Length: ").append(std::to_string(body_size));
  if (!content_type.empty()) out.append("\r\nContent-Type: ").append(content_type);
  out.append("\r\nDate: ").append(http_date());
  out.append("\r\nServer: ").append(server_name);
  if (envelope) out.append("\r\nX-Content-Type-Options: nosniff");
  if (version == 10 && keep_alive) out.append("\r\nConnection: keep-alive");
  if (version != 10 && !keep_alive) out.append("\r\nConnection: close");
  out.append("\r\n\r\n");
}

bool malformed_head_status(const RequestParser& parser, const beast::error_code& ec,
                           unsigned& status) {
  // A client that closes, between requests or in the middle of one, gets no answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec.category() != http::make_error_code(http::error::bad_method).category()) {
    return false;
  }
  if (ec == http::error::header_limit) {
    status = 431;
  } else if (parser.framing() == Framing::UnknownCoding) {
    status = 501;
  } else {
    status = 400;
  }
  return true;
}

Exchange::Exchange(RequestParser& parser, const Router& router, std::string_view server_name,
                   std::string_view peer_host)
    : parser_(parser),
      router_(router),
      server_name_(server_name),
      peer_host_(peer_host),
      start_(Clock::now()) {}

bool Exchange::start() {
  const auto& req = parser_.get();
  version_ = req.version();
  head_ = req.method() == http::verb::head;
  const std::string_view method = req.method_string();
  if (cors_ != nullptr) allowed_origin_ = cors_->find(req[http::field::origin]);
  // CONNECT names a host and port instead of a path: there is no path to route.
  const bool authority_only = method == "CONNECT" && !req.target().starts_with('/');
  if (!authority_only && !parse_target(req.target(), path_, query_)) {
    ctx_.emplace(method, path_, req);
    ctx_->set_allowed_origin(allowed_origin_);
    keep_alive_ = false;
    silent_ = true;
    answer_page(400);
    phase_ = Phase::Done;
    return false;
  }
  client_ = client_address(req["X-Forwarded-For"], peer_host_);
  ctx_.emplace(method, path_, req);
  ctx_->set_origin(req.target(), client_);
  ctx_->set_allowed_origin(allowed_origin_);
  keep_alive_ = req.keep_alive() && !parser_.close_after();
  expects_continue_ = version_ == 11 && iequals(req[http::field::expect], "100-continue");

  if (!is_known_method(method)) {
    answer_page(405);
    collected_ = true;
    return true;
  }
  // A preflight of a listed origin is the server's to answer: no handler runs for it. Any other
  // OPTIONS request reaches its route as it always has.
  if (!allowed_origin_.empty() && is_preflight(method, req)) {
    preflight_ = true;
    ctx_->replace_answer(204, {}, {});
    route_ = router_.match(path_);
    collected_ = true;
    return true;
  }
  plan_parameters(method);
  return true;
}

void Exchange::plan_parameters(std::string_view method) {
  const auto& req = parser_.get();
  Params& params = ctx_->mutable_params();
  if (method == "GET" || method == "HEAD") {
    // Read on demand in spirit: whatever parses is used, errors are ignored; but a query of more
    // parameters than any request may have is refused like an overlong body.
    (void)parse_query(query_, params);
    return;
  }
  const BodyPlan plan = plan_body(method, req[http::field::content_type]);
  error_ = plan.media_error;
  if (error_.failed()) return;
  if (plan.form == BodyForm::Multipart) {
    error_ = parse_query(query_, params);
    if (error_.ok()) error_ = plan.multipart_error;
    if (error_.failed()) return;
    multipart_.emplace(plan.boundary, kFormMemoryLimit, params);
    phase_ = Phase::Multipart;
    limit_ = kMultipartBodyLimit;
    refuse_announced_length();
  } else if (plan.form == BodyForm::UrlEncoded) {
    // The form grows with the bytes that arrive, never with what the head announced.
    phase_ = Phase::Form;
    limit_ = kFormBodyLimit;
    refuse_announced_length();
  } else {
    error_ = parse_query(query_, params);
  }
}

void Exchange::refuse_announced_length() {
  // A body announced as longer than its limit is refused before a byte of it is read (and the
  // client that waits for "100 Continue" is not asked to send it).
  const auto length = parser_.content_length();
  if (!length || *length <= limit_) return;
  fail_body(Status::failure("request body too large"), true, false);
  // A client that sends its whole body before it reads gets the answer all the same: the
  // connection drops what it sends, up to the largest body any request may have, before it
  // closes. One that waits for the go-ahead sends nothing more.
  if (!expects_continue_) unread_to_drop_ = std::min(*length, kMultipartBodyLimit);
}

bool Exchange::wants_body() const {
  return (phase_ == Phase::Form || phase_ == Phase::Multipart || phase_ == Phase::Drain) &&
         !parser_.is_done();
}

void Exchange::prepare_read() {
  std::unique_ptr<char[]>& chunk = *chunk_;
  if (!chunk) chunk = std::make_unique<char[]>(kBodyChunk);
  parser_.get().body().data = chunk.get();
  parser_.get().body().size = kBodyChunk;
}

void Exchange::took() {
  const std::size_t n = kBodyChunk - parser_.get().body().size;
  total_ += n;
  if (total_ > limit_) return fail_body(Status::failure("request body too large"), true, false);
  const std::string_view data(chunk_->get(), n);
  if (phase_ == Phase::Multipart) {
    Status fed = multipart_->feed(data);
    if (fed.failed()) fail_body(std::move(fed), false, false);
  } else if (phase_ == Phase::Form) {
    // Memory that cannot be had ends this request, not the process.
    if (!form_body_.append(data)) {
      fail_body(Status::failure("out of memory for the request body"), false, false);
    }
  }
}

void Exchange::failed(const beast::error_code& ec) {
  if (phase_ == Phase::Done) return;  // the body had ended already (over its limit, refused)
  if (parser_.framing() == Framing::ChunkLineTooLong) {
    return fail_body(Status::failure("chunk-size line too long"), false, false);
  }
  if (ec == http::error::header_limit) {
    return fail_body(
        Status::failure(parser_.field_too_long() ? "trailer field too long" : "trailer too large"),
        false, true);
  }
  fail_body(Status::failure(ec == http::error::partial_message ? "unexpected EOF" : ec.message()),
            false, false);
}

void Exchange::fail_body(Status error, bool too_large, bool malformed) {
  // A client that sends more than is taken gets no further turn on this connection.
  body_abandoned_ = too_large || !parser_.is_done();
  if (phase_ == Phase::Drain) {
    keep_alive_ = false;
  } else {
    error_ = std::move(error);
    too_large_ = too_large;
    malformed_ = malformed;
  }
  phase_ = Phase::Done;
}

const Router::Route* Exchange::route() {
  if (collected_) return nullptr;
  collected_ = true;
  Params& params = ctx_->mutable_params();
  if (phase_ == Phase::Multipart) {
    error_ = multipart_->finish();
    phase_ = Phase::Done;
  } else if (phase_ == Phase::Form) {
    // Body values first, the URL query's after them; the first error counts.
    error_ = parse_query(form_body_.view(), params);
    Status query_error = parse_query(query_, params);
    if (error_.ok()) error_ = std::move(query_error);
    form_body_.clear();
    phase_ = Phase::Done;
  }
  // Too many parts or parameters weigh like too many bytes.
  if (multipart_ && multipart_->over_count()) too_large_ = true;
  if (params.overflowed()) {
    too_large_ = true;
    error_ = Status::failure(std::string(kTooManyParameters));
  }
  if (malformed_) {
    answer_page(400);
    return nullptr;
  }
  if (error_.failed()) {
    log::entry(log::Level::Error,
               "Error parsing request body:" + log::escape_controls(error_.message()));
    answer_page(too_large_ ? 413 : 500);
    return nullptr;
  }
  route_ = router_.match(path_);
  if (route_ == nullptr) answer_page(404);
  return route_;
}

void Exchange::begin_drain() {
  if (body_abandoned_) keep_alive_ = false;
  phase_ = Phase::Done;
  if (parser_.is_done()) return;
  // A client waiting for the go-ahead sends no body unless asked; a broken or refused one has
  // more left than is worth reading.
  if (body_abandoned_ || needs_continue()) {
    keep_alive_ = false;
    return;
  }
  phase_ = Phase::Drain;
  total_ = 0;
  limit_ = kDrainLimit;
}

void Exchange::finish() {
  phase_ = Phase::Done;
  // A body still unread was not drained: nothing more can be read on this connection.
  if (!parser_.is_done()) keep_alive_ = false;
  Context& ctx = *ctx_;
  if (!silent_ && log::enabled(log::Level::Debug)) {
    RequestLine line;
    line.client = client_;
    line.status = ctx.status();
    line.elapsed = Clock::now() - start_;
    line.method = ctx.method();
    line.path = path_;
    if (route_ != nullptr) line.route = route_->path;
    write_request_line(line);
  }
  format_answer_head(answer_head_, version_, ctx.status(), ctx.content_type(), ctx.body_size(),
                     server_name_, keep_alive_);
  if (!allowed_origin_.empty()) add_cors_fields(answer_head_, allowed_origin_, preflight_);
}

std::string_view Exchange::answer_body() const {
  if (head_) return {};
  return ctx_->body();
}

BodySource* Exchange::answer_source() const {
  if (head_) return nullptr;
  return ctx_->body_source();
}

void feed_head(RequestParser& parser, std::string_view& rest, beast::error_code& ec) {
  const std::size_t empty = leading_empty_lines(rest);
  if (empty > kHeaderLimit) {
    ec = http::error::header_limit;
    return;
  }
  rest.remove_prefix(empty);
  rest.remove_prefix(parser.put(asio::buffer(rest.data(), rest.size()), ec));
}

void feed_body(Exchange& x, RequestParser& parser, std::string_view& rest, std::size_t piece_size) {
  std::size_t window = piece_size;
  int idle = 0;
  while (x.wants_body()) {
    if (x.needs_continue()) x.continue_sent();
    x.prepare_read();
    beast::error_code ec;
    std::size_t used = 0;
    if (rest.empty()) {
      parser.put_eof(ec);
    } else {
      const std::string_view piece = rest.substr(0, window);
      used = parser.put_checked(asio::buffer(piece.data(), piece.size()), ec);
      rest.remove_prefix(used);
      if (ec == http::error::need_more) {
        ec = {};
        // A chunk header must arrive whole: more at once, until all that was sent is there
        // and needing more means the client stopped short.
        if (piece.size() == used + rest.size() && used == 0) rest = {};
        window *= 2;
      }
    }
    if (ec == http::error::need_buffer) ec = {};
    const bool progress = used != 0 || parser.get().body().size != kBodyChunk;
    x.took();
    if (ec) return x.failed(ec);
    if (!progress && ++idle > 64) return x.failed(beast::error_code(http::error::partial_message));
  }
}

void Exchange::answer_page(unsigned status) {
  ctx_->replace_answer(status, kHtmlType, error_page(status));
}

}  // namespace framework::web
