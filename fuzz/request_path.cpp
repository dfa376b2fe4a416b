// The request path from raw bytes to the answer, as far as it can be reached without a socket:
// the Beast request parser with the server's limits, the request target and the method table,
// the collection of request parameters (URL query; URL-encoded and multipart bodies, streamed in
// small pieces as they would arrive), the route table, and then a stand-in of a handler: the
// token gate (cookie first, then the query parameter) with a verification stand-in, the form
// binding of the route's record, and the envelope with the bound record rendered as Data where
// storage would have answered. Requests follow one another on the connection while it is kept.
//
// The connection loop of the server is a coroutine bound to a socket, so the steps between the
// library calls follow it here by hand: what is fuzzed is every parser and writer on the way.
//
// Properties: every answer is one the server gives (its error pages, or an envelope); an
// envelope is HTML-safe UTF-8 JSON with exactly Code, Msg and Data in that order; a rendered
// record reads back as the record bound (integers, texts with invalid UTF-8 replaced, times as
// the same instant wherever the rendering is exact).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "check.hpp"
#include "controllers/binding.hpp"
#include "controllers/rendering.hpp"
#include "framework/asio.hpp"
#include "framework/timex/time.hpp"
#include "framework/web/ascii.hpp"
#include "framework/web/context.hpp"
#include "framework/web/dispatch.hpp"
#include "framework/web/json.hpp"
#include "framework/web/multipart.hpp"
#include "framework/web/pages.hpp"
#include "framework/web/query.hpp"
#include "framework/web/request_parser.hpp"
#include "lib/JSONS.hpp"
#include "models/Device/ControlGroup.hpp"
#include "models/Device/Device.hpp"

namespace {

namespace web = framework::web;
namespace timex = framework::timex;
using framework::web::iequals;
using fuzz::expect;
using fuzz::Json;
using Parser = web::RequestParser;

// The server's limits; the body pieces are smaller than its own so that short inputs cross
// piece boundaries.
constexpr std::uint64_t kDrainLimit = 256 << 10;
constexpr std::size_t kPiece = 64;
constexpr int kMaxRequests = 8;

enum class Record { List, Device, ControlGroup };

struct RouteInfo {
  std::string_view path;
  Record record;
};

constexpr RouteInfo kRoutes[] = {
    {"/Device/Add", Record::Device},
    {"/Device/Pu", Record::Device},
    {"/Device/List", Record::List},
    {"/Device/Delete", Record::Device},
    {"/ControlGroup/Add", Record::ControlGroup},
    {"/ControlGroup/Pu", Record::ControlGroup},
    {"/ControlGroup/List", Record::List},
    {"/ControlGroup/Delete", Record::ControlGroup},
};

const web::Router& router() {
  static const web::Router table = [] {
    web::Router r;
    for (const RouteInfo& route : kRoutes) r.add(std::string(route.path), web::Handler{});
    return r;
  }();
  return table;
}

struct BodyResult {
  enum Kind { Complete, TooLarge, ReadFailed, Rejected, Malformed } kind = Complete;
  std::string error;
};

// One request being served; rest holds the bytes the client has sent and that are not read yet.
struct Exchange {
  Parser& parser;
  web::Context& ctx;
  std::string_view& rest;
  std::string_view query;
  bool expects_continue = false;
  bool continue_sent = false;
  bool keep_alive = true;
  bool body_abandoned = false;
};

// Reads the body in pieces into sink, as the bytes would arrive; the end of the input is the
// client closing its side.
template <class Sink>
BodyResult read_body(Exchange& x, std::uint64_t limit, Sink sink) {
  Parser& parser = x.parser;
  if (!parser.is_done() && x.expects_continue) x.continue_sent = true;
  char piece[kPiece];
  std::uint64_t total = 0;
  int idle = 0;
  while (!parser.is_done()) {
    parser.get().body().data = piece;
    parser.get().body().size = kPiece;
    beast::error_code ec;
    std::size_t used = 0;
    if (x.rest.empty()) {
      parser.put_eof(ec);
    } else {
      used = parser.put(asio::buffer(x.rest.data(), x.rest.size()), ec);
      x.rest.remove_prefix(used);
      // All that was sent is there: needing more means the client stopped short.
      if (ec == http::error::need_more) {
        x.rest = {};
        ec = {};
      }
    }
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t n = kPiece - parser.get().body().size;
    total += n;
    if (total > limit) return {BodyResult::TooLarge, "request body too large"};
    if (ec == http::error::header_limit) return {BodyResult::Malformed, "trailer too large"};
    if (ec) {
      return {BodyResult::ReadFailed,
              ec == http::error::partial_message ? "unexpected EOF" : ec.message()};
    }
    std::string error = sink(std::string_view(piece, n));
    if (!error.empty()) return {BodyResult::Rejected, std::move(error)};
    if (used == 0 && n == 0 && ++idle > 8) return {BodyResult::ReadFailed, "no progress"};
  }
  return {};
}

// The request parameters as dispatch collects them; false when the request ends here with an
// error page.
bool collect_params(Exchange& x) {
  web::Params& params = x.ctx.mutable_params();
  const std::string_view method = x.ctx.method();
  if (method == "GET" || method == "HEAD") {
    (void)web::parse_query(x.query, params);
    if (!params.overflowed()) return true;
    x.ctx.replace_answer(413, web::kHtmlType, web::error_page(413));
    return false;
  }
  const auto& req = x.parser.get();
  const web::BodyPlan plan = web::plan_body(method, req[http::field::content_type]);
  std::string error = plan.media_error;
  bool too_large = false;
  bool malformed = false;
  const auto take = [&](BodyResult result) {
    too_large = result.kind == BodyResult::TooLarge;
    malformed = result.kind == BodyResult::Malformed;
    if (result.kind != BodyResult::Complete) {
      x.body_abandoned = too_large || !x.parser.is_done();
      error = std::move(result.error);
    }
    return result.kind == BodyResult::Complete;
  };
  if (!error.empty()) {
  } else if (plan.form == web::BodyForm::Multipart) {
    error = web::parse_query(x.query, params);
    if (error.empty()) error = plan.multipart_error;
    if (error.empty()) {
      web::MultipartReader reader(plan.boundary, web::kFormMemoryLimit, params);
      auto feed = [&reader](std::string_view data) { return reader.feed(data); };
      if (take(read_body(x, web::kMultipartBodyLimit, feed))) error = reader.finish();
      if (reader.over_count()) too_large = true;
    }
  } else if (plan.form == web::BodyForm::UrlEncoded) {
    std::string body;
    auto append = [&body](std::string_view data) {
      body.append(data);
      return std::string();
    };
    if (take(read_body(x, web::kFormBodyLimit, append))) {
      error = web::parse_query(body, params);
      std::string query_error = web::parse_query(x.query, params);
      if (error.empty()) error = std::move(query_error);
    }
  } else {
    error = web::parse_query(x.query, params);
  }
  if (params.overflowed()) {
    too_large = true;
    error = web::kTooManyParameters;
  }
  if (malformed) {
    x.ctx.replace_answer(400, web::kHtmlType, web::error_page(400));
    return false;
  }
  if (error.empty()) return true;
  const unsigned status = too_large ? 413 : 500;
  x.ctx.replace_answer(status, web::kHtmlType, web::error_page(status));
  return false;
}

void finish_body(Exchange& x) {
  if (x.body_abandoned) x.keep_alive = false;
  if (x.parser.is_done()) return;
  if (x.body_abandoned || (x.expects_continue && !x.continue_sent)) {
    x.keep_alive = false;
    return;
  }
  const BodyResult drained =
      read_body(x, kDrainLimit, [](std::string_view) { return std::string(); });
  if (drained.kind != BodyResult::Complete) x.keep_alive = false;
}

// --- the handler stand-in and what its answer must read back as -------------------------------

// The record bound by a successful handler, to compare its rendering with.
struct Bound {
  Record record = Record::List;
  models::Device device;
  models::ControlGroup group;
};

// Accepts the tokens that begin with "ok", for the tenant numbered by the token's length.
bool verification_stand_in(std::string_view token, int64_t& pid) {
  if (!token.starts_with("ok")) return false;
  pid = static_cast<int64_t>(token.size());
  return true;
}

template <class R>
void answer_with(web::Context& ctx, R& record, int64_t pid, std::optional<Bound>& bound,
                 Record kind) {
  if (auto failed = controllers::bind_form(ctx.params(), record)) {
    lib::ServeJSON(ctx, lib::JSONS{203, std::string(*failed) + " E!", {}});
    return;
  }
  record.T_pid = pid;
  lib::ServeJSON(ctx, lib::JSONS{200, "ok!", [&record](web::JsonWriter& w) {
                                   controllers::render_record(w, record);
                                 }});
  bound.emplace();
  bound->record = kind;
  if constexpr (std::is_same_v<R, models::Device>) {
    bound->device = record;
  } else {
    bound->group = record;
  }
}

std::optional<Bound> handler_stand_in(web::Context& ctx, Record kind) {
  const std::string cookie_token = ctx.cookie("User_tokey");
  const std::string query_token(ctx.params().get("User_tokey"));
  int64_t pid = 0;
  if (!verification_stand_in(cookie_token.empty() ? query_token : cookie_token, pid)) {
    lib::ServeJSON(ctx, lib::JSONS{201, "请重新登陆!", {}});
    return std::nullopt;
  }
  std::optional<Bound> bound;
  if (kind == Record::List) {
    lib::ServeJSON(ctx, lib::JSONS{200, "ok!", [](web::JsonWriter& w) {
                                     controllers::render_list(
                                         w, std::optional<std::vector<models::Device>>{});
                                   }});
  } else if (kind == Record::Device) {
    models::Device d;
    answer_with(ctx, d, pid, bound, kind);
  } else {
    models::ControlGroup g;
    answer_with(ctx, g, pid, bound, kind);
  }
  return bound;
}

void check_value(const Json& v, int64_t field, std::string_view body) {
  expect(v.kind == Json::Kind::Number && v.text == std::to_string(field),
         "an integer field renders as its value", body);
}

void check_value(const Json& v, const std::string& field, std::string_view body) {
  expect(v.kind == Json::Kind::String && v.text == fuzz::with_replacements(field),
         "a text field renders as its text", body);
}

void check_value(const Json& v, const timex::Time& field, std::string_view body) {
  expect(v.kind == Json::Kind::String, "a time field renders as a string", body);
  // Exact renderings only: whole-minute offsets, and a fraction only with "Z" in 24 bytes.
  if (field.offset % 60 != 0 || (field.nsec != 0 && (field.offset != 0 || v.text.size() >= 25))) {
    return;
  }
  timex::Time back;
  expect(timex::parse_form_time(v.text, back) && back.sec == field.sec && back.nsec == field.nsec &&
             back.offset == field.offset,
         "a time field renders as the same instant", v.text);
}

template <class R>
void check_record(const Json& data, const R& record, std::string_view body) {
  expect(data.kind == Json::Kind::Object, "a record renders as an object", body);
  std::size_t i = 0;
  R::fields(record, [&](std::string_view name, const auto& field) {
    expect(i < data.members.size() && data.members[i].first == name,
           "a record renders its fields in declared order", body);
    check_value(data.members[i].second, field, body);
    ++i;
  });
  expect(i == data.members.size(), "a record renders nothing but its fields", body);
}

void check_answer(const web::Context& ctx, const std::optional<Bound>& bound) {
  const unsigned status = ctx.status();
  const std::string& body = ctx.body();
  // DR_FUZZ_TRACE=1 shows each answer, to see where a saved input goes.
  static const bool trace = std::getenv("DR_FUZZ_TRACE") != nullptr;
  if (trace) {
    std::fprintf(stderr, "%s %s -> %u %s\n", std::string(ctx.method()).c_str(),
                 std::string(ctx.path()).c_str(), status,
                 status == 200 ? body.c_str() : ctx.content_type().data());
  }
  if (status != 200) {
    expect(status == 400 || status == 404 || status == 405 || status == 413 || status == 431 ||
               status == 500,
           "an error answer is one of the server's pages", std::to_string(status));
    expect(ctx.content_type() == web::kHtmlType && !body.empty() && fuzz::valid_utf8(body),
           "an error page is UTF-8 HTML", body);
    return;
  }
  expect(ctx.answered() && ctx.content_type() == "application/json; charset=utf-8",
         "a handler answers with JSON", ctx.content_type());
  expect(fuzz::valid_utf8(body) && fuzz::html_safe(body), "an envelope is HTML-safe UTF-8", body);
  const std::optional<Json> envelope = fuzz::JsonReader::parse(body);
  expect(envelope && envelope->kind == Json::Kind::Object && envelope->members.size() == 3 &&
             envelope->members[0].first == "Code" && envelope->members[1].first == "Msg" &&
             envelope->members[2].first == "Data",
         "an envelope is Code, Msg and Data in this order", body);
  const Json& code = envelope->members[0].second;
  expect(code.kind == Json::Kind::Number &&
             (code.text == "200" || code.text == "201" || code.text == "203"),
         "an envelope's Code is one the handlers give", body);
  expect(envelope->members[1].second.kind == Json::Kind::String, "Msg is a string", body);
  const Json& data = envelope->members[2].second;
  if (!bound) {
    expect(data.kind == Json::Kind::Null || data.kind == Json::Kind::Array,
           "Data without a record is null or a list", body);
  } else if (bound->record == Record::Device) {
    check_record(data, bound->device, body);
  } else {
    check_record(data, bound->group, body);
  }
}

// --- one request, and the connection ----------------------------------------------------------

// Serves the next request of rest; gives whether the connection goes on after it.
bool serve_one(std::string_view& rest) {
  Parser parser;
  beast::error_code ec;
  const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
  rest.remove_prefix(used);
  // A client that stops inside the header, or sends nothing, gets no answer.
  if (ec == http::error::need_more || (!ec && !parser.is_header_done())) return false;

  const http::fields empty_headers;
  if (ec) {
    web::Context ctx("GET", "/", empty_headers);
    const unsigned status = ec == http::error::header_limit ? 431 : 400;
    expect(!parser.field_too_long() || status == 431, "a head field too long is answered 431",
           std::to_string(status));
    ctx.replace_answer(status, web::kHtmlType, web::error_page(status));
    check_answer(ctx, std::nullopt);
    return false;
  }

  auto& req = parser.get();
  std::string path;
  std::string_view query;
  if (!web::parse_target(req.target(), path, query)) {
    web::Context ctx(req.method_string(), "/", req);
    ctx.replace_answer(400, web::kHtmlType, web::error_page(400));
    check_answer(ctx, std::nullopt);
    return false;
  }
  const std::string_view method = req.method_string();
  web::Context ctx(method, path, req);
  ctx.set_origin(req.target(), "127.0.0.1");

  Exchange x{parser, ctx, rest, query};
  x.keep_alive = req.keep_alive();
  x.expects_continue = req.version() == 11 && iequals(req[http::field::expect], "100-continue");

  std::optional<Bound> bound;
  if (!web::is_known_method(method)) {
    ctx.replace_answer(405, web::kHtmlType, web::error_page(405));
  } else if (collect_params(x)) {
    const web::Router::Route* route = router().match(path);
    if (route == nullptr) {
      ctx.replace_answer(404, web::kHtmlType, web::error_page(404));
    } else {
      for (const RouteInfo& info : kRoutes) {
        if (info.path == route->path) bound = handler_stand_in(ctx, info.record);
      }
      expect(ctx.answered(), "a matched route is answered by its handler", path);
    }
  }
  finish_body(x);
  check_answer(ctx, bound);
  return x.keep_alive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A local zone eight hours east, as the service's usual one, so times without a zone render
  // with an offset.
  static const bool zoned = [] { return setenv("TZ", "CST-8", 1) == 0; }();
  (void)zoned;
  std::string_view rest = fuzz::as_text(data, size);
  for (int i = 0; i < kMaxRequests && !rest.empty(); ++i) {
    if (!serve_one(rest)) break;
  }
  return 0;
}
