// The request path from raw bytes to the answer, as far as it can be reached without a socket:
// the Beast request parser with the server's limits, the request target and the method table,
// the collection of request parameters (URL query; URL-encoded and multipart bodies, streamed in
// small pieces as they would arrive), the route table, and then a stand-in of a handler: the
// token gate (cookie first, then the query parameter) with a verification stand-in, the form
// binding of the route's record, and the envelope with the bound record rendered as Data where
// storage would have answered. Requests follow one another on the connection while it is kept.
//
// It drives the server's own exchange (exchange.hpp) as the connection loop does, with the
// input in place of a socket: what is fuzzed is every rule and writer on the way.
//
// Pages of one origin, http://a.example, may read the answers (corsorigins).
//
// Properties: every answer is one the server gives (its error pages, an envelope, or the 204 of
// a preflight from the listed origin); the CORS fields are in the answers to the listed origin
// and in no other; an
// envelope is HTML-safe UTF-8 JSON with exactly Code, Msg and Data in that order; a rendered
// record reads back as the record bound (integers, texts with invalid UTF-8 replaced, times as
// the same instant wherever the rendering is exact).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "check.hpp"
#include "controllers/binding.hpp"
#include "controllers/rendering.hpp"
#include "framework/ascii.hpp"
#include "framework/asio.hpp"
#include "framework/timex/time.hpp"
#include "framework/web/context.hpp"
#include "framework/web/cors.hpp"
#include "framework/web/exchange.hpp"
#include "framework/web/json.hpp"
#include "framework/web/pages.hpp"
#include "framework/web/request_parser.hpp"
#include "lib/JSONS.hpp"
#include "models/Device/ControlGroup.hpp"
#include "models/Device/Device.hpp"

namespace {

namespace web = framework::web;
namespace timex = framework::timex;
using fuzz::expect;
using fuzz::Json;
using Parser = web::RequestParser;

// The body arrives in pieces far smaller than the server's reads, so that short inputs cross
// piece boundaries.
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

constexpr std::string_view kListedOrigin = "http://a.example";

const web::CorsOrigins& cors() {
  static const web::CorsOrigins origins({std::string(kListedOrigin)});
  return origins;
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
               status == 500 || status == 501,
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

// The answer's head: its status line and a Content-Length that is the body's.
void check_head(const web::Exchange& x) {
  const std::string& head = x.answer_head();
  const web::Context& ctx = const_cast<web::Exchange&>(x).context();
  const std::string status = " " + std::to_string(ctx.status()) + " ";
  expect((head.starts_with("HTTP/1.1") || head.starts_with("HTTP/1.0")) && head.find(status) == 8 &&
             head.ends_with("\r\n\r\n"),
         "an answer's head is a status line and headers", head);
  if (ctx.status() == 204) {
    expect(head.find("Content-Length") == std::string::npos && ctx.body().empty(),
           "a 204 has neither body nor length", head);
  } else {
    expect(head.find("\r\nContent-Length: " + std::to_string(ctx.body().size()) + "\r\n") !=
               std::string::npos,
           "Content-Length is the body's length", head);
  }
  expect(x.answer_body().size() == (x.head() ? 0 : ctx.body().size()), "HEAD answers send no body",
         head);
}

// The CORS fields: in every answer to the listed origin (all of them, at the end of the head for
// a preflight), in none to any other; a 204 only for a listed origin's preflight, and such a
// preflight answered 204 unless its target cannot be read (400).
void check_cors(const web::Exchange& x, std::string_view method, const http::fields& request) {
  const std::string& head = x.answer_head();
  const unsigned status = const_cast<web::Exchange&>(x).context().status();
  const bool listed = request[http::field::origin] == kListedOrigin;
  const bool preflight = listed && web::is_preflight(method, request);
  expect(head.find("Access-Control-") == std::string::npos || listed,
         "only the listed origin's answers carry CORS fields", head);
  const std::string readable = "\r\nAccess-Control-Allow-Origin: " + std::string(kListedOrigin) +
                               "\r\nAccess-Control-Allow-Credentials: true\r\n";
  expect(!listed || head.find(readable) != std::string::npos,
         "the listed origin's answers carry its origin and the credentials", head);
  expect(status != 204 || preflight, "a 204 answers only the listed origin's preflight", head);
  expect(!preflight || status == 204 || status == 400, "the listed origin's preflight is a 204",
         head);
  expect(status != 204 || head.ends_with("\r\nAccess-Control-Max-Age: 600\r\nVary: Origin\r\n\r\n"),
         "a preflight's answer ends with its age and Vary", head);
}

// --- one request, and the connection ----------------------------------------------------------

// Serves the next request of rest; gives whether the connection goes on after it.
bool serve_one(std::string_view& rest) {
  Parser parser;
  beast::error_code ec;
  web::feed_head(parser, rest, ec);
  // A client that stops inside the header, or sends nothing, gets no answer.
  if (ec == http::error::need_more || (!ec && !parser.is_header_done())) return false;
  if (ec) {
    unsigned status = 0;
    expect(web::malformed_head_status(parser, ec, status), "a malformed head is answered",
           ec.message());
    expect(!parser.field_too_long() || status == 431, "a head field too long is answered 431",
           std::to_string(status));
    const http::fields empty_headers;
    web::Context ctx("GET", "/", empty_headers);
    ctx.replace_answer(status, web::kHtmlType, web::error_page(status));
    check_answer(ctx, std::nullopt);
    return false;
  }

  web::Exchange x(parser, router(), "registry_8080", "127.0.0.1");
  x.allow_origins(cors());
  std::optional<Bound> bound;
  if (x.start()) {
    web::feed_body(x, parser, rest, kPiece);
    if (const web::Router::Route* route = x.route()) {
      for (const RouteInfo& info : kRoutes) {
        if (info.path == route->path) bound = handler_stand_in(x.context(), info.record);
      }
      expect(x.context().answered(), "a matched route is answered by its handler", route->path);
    }
    x.begin_drain();
    web::feed_body(x, parser, rest, kPiece);
  }
  x.finish();
  check_cors(x, parser.get().method_string(), parser.get());
  if (x.context().status() != 204) check_answer(x.context(), bound);
  check_head(x);
  return x.keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A local zone eight hours east, as the service's usual one, so times without a zone render
  // with an offset.
  static const bool zoned = [] { return setenv("TZ", "CST-8", 1) == 0; }();
  (void)zoned;
  // The exchange writes its console entries (request lines, body errors) as the server does;
  // they go nowhere here, the fuzzer's own report is on standard error.
  static const bool quiet = [] {
    const int null = ::open("/dev/null", O_WRONLY);
    const bool moved = null >= 0 && ::dup2(null, STDOUT_FILENO) >= 0;
    if (null > STDOUT_FILENO) ::close(null);
    return moved;
  }();
  (void)quiet;
  std::string_view rest = fuzz::as_text(data, size);
  for (int i = 0; i < kMaxRequests && !rest.empty(); ++i) {
    if (!serve_one(rest)) break;
  }
  return 0;
}
