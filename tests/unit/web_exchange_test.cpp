// One exchange from raw request bytes to its answer, without a socket: the rules the server's
// connection loop and the fuzz target share.
#include "framework/web/exchange.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "framework/web/router.hpp"

namespace {

using framework::web::Context;
using framework::web::Exchange;
using framework::web::RequestParser;
using framework::web::Router;

// What one call of serve() leaves behind, held in owned strings because the parser and the
// exchange are gone by the time a test looks at it. The defaults describe a request that got no
// answer and reached no handler.
struct Outcome {
  unsigned status = 0;  // 0: no answer at all (the head never completed)
  bool keep_alive = false;
  std::string params;  // "name=[v1][v2] ..." of the names a, b
  std::string head;
  bool handled = false;
  std::string cookie;          // the request's Cookie header, as the handler sees it
  std::string rest;            // what is left of raw after the request: where the next one begins
  std::string allowed_origin;  // as the handler sees it
};

// Built once on first use and shared by the tests as a const table. It holds a single path, so any
// other path is a request without a route.
const Router& routes() {
  static const Router table = [] {
    Router r;
    r.add("/Device/List", framework::web::Handler{});
    return r;
  }();
  return table;
}

// Serves the first request of raw as the server would, with a handler that echoes a and b;
// pages of cors's origins may read the answers.
Outcome serve(std::string_view raw, const framework::web::CorsOrigins* cors = nullptr) {
  // raw is this function's own view. Feeding the parser moves its start forward, which is how the
  // end of serve() can tell where the next request would begin; the caller's text is not touched.
  RequestParser parser;
  beast::error_code ec;
  framework::web::feed_head(parser, raw, ec);
  Outcome out;
  // A head that cannot be parsed never gets an Exchange. The status is passed out through the last
  // argument, and if none is set there it stays 0; keep_alive and handled keep their false
  // defaults.
  if (ec) {
    framework::web::malformed_head_status(parser, ec, out.status);
    return out;
  }
  Exchange x(parser, routes(), "registry_8080", "127.0.0.1");
  // Set before start(), so the listed origins are known when the exchange takes its first
  // decision, such as answering a preflight itself.
  if (cors != nullptr) x.allow_origins(*cors);
  if (x.start()) {
    framework::web::feed_body(x, parser, raw, 7);
    // Asked only after the body has been fed, because a body can still be refused: with 10,001
    // parameters the expected answer is 413 and no handler runs. A route that is still there means
    // serve() plays the handler's part itself.
    if (x.route() != nullptr) {
      out.handled = true;
      out.allowed_origin = std::string(x.context().allowed_origin());
      Context& ctx = x.context();
      // Values are bracketed one by one to keep their number and order visible: "?a=1&b=2&a=3"
      // gives "a=[1][3] b=[2] " with a space at the end. An absent name gives "a= ", an empty
      // value would give "a=[] ".
      for (const char* name : {"a", "b"}) {
        out.params.append(name).append("=");
        if (const auto* values = ctx.params().find(name)) {
          for (const auto& v : *values) out.params.append("[").append(v).append("]");
        }
        out.params.append(" ");
      }
      // Read after the whole body, trailer included, so a trailer field that had slipped in among
      // the request's headers would show here.
      out.cookie = std::string(ctx.header("Cookie"));
      ctx.respond(200, "text/plain", "ok");
    }
    // The answer is settled before the drain, which then takes what is left of the body off raw.
    // It runs whether or not a handler did, so that a kept connection goes on at the next request.
    x.begin_drain();
    framework::web::feed_body(x, parser, raw, 7);
  }
  // Both ways through start() meet here. Status, keep-alive and head are read only once finish()
  // has run, and raw only once nothing more will be fed.
  x.finish();
  out.status = x.context().status();
  out.keep_alive = x.keep_alive();
  out.head = x.answer_head();
  out.rest = std::string(raw);
  return out;
}

// The target argument is appended directly to the path, so a query has to bring its own "?".
// Content-Length is taken from the body's byte count, so the framing is right whatever the body
// holds.
std::string post(std::string_view type, const std::string& body, std::string_view target = "") {
  return "POST /Device/List" + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The names are all different: names(2) is "n0=v&n1=v&". For 10,001 names the text is 78,899 bytes
// long, far below the body limit, so a 413 comes from the number of parameters and not from their
// size.
std::string names(std::size_t n) {
  std::string text;
  // Appended piece by piece: GCC 12 warns (-Wrestrict) of nothing real about "n" + to_string.
  for (std::size_t i = 0; i < n; ++i) text.append("n").append(std::to_string(i)).append("=v&");
  return text;
}

constexpr std::string_view kForm = "application/x-www-form-urlencoded";

TEST(Exchange, CollectsParametersAndAnswersAsTheServerDoes) {
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
    bool keep_alive;
    std::string params;  // checked when the handler ran
  };
  // Each part takes 50 bytes, so 1,001 of them and the closing delimiter make 50,057. The body is
  // well formed and small, which leaves the number of parts as the one reason to refuse it.
  const std::string parts = [] {
    std::string body;
    for (int i = 0; i < 1001; ++i)
      body += "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
    return body + "--b--\r\n";
  }();
  // The announced length 67108865 is one byte more than 64 MiB, and only three bytes of body
  // follow: the refusal has to rest on the announcement. In the Expect row the five announced
  // bytes never come, so the connection cannot be kept although the answer is 200. The two rows
  // with too many items differ as well: parameters keep the connection, parts end it.
  const std::vector<Case> cases = {
      {"query", "GET /Device/List?a=1&b=2&a=3 HTTP/1.1\r\nHost: x\r\n\r\n", 200, true,
       "a=[1][3] b=[2] "},
      {"body first, then query", post(kForm, "a=body", "?a=query&b=q"), 200, true,
       "a=[body][query] b=[q] "},
      {"multipart after query",
       post("multipart/form-data; boundary=b",
            "--b\r\nContent-Disposition: form-data; name=b\r\n\r\nm\r\n--b--\r\n", "?b=q"),
       200, true, "a= b=[q][m] "},
      {"semicolon in a form body", post(kForm, "a=1;b=2"), 500, true, ""},
      {"too many parameters", post(kForm, names(10'001)), 413, true, ""},
      {"too many parts", post("multipart/form-data; boundary=b", parts), 413, false, ""},
      {"unknown method", "FOO /Device/List HTTP/1.1\r\nHost: x\r\n\r\n", 405, true, ""},
      {"no route", "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404, true, ""},
      {"target that cannot be read", "GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, false, ""},
      {"trailer field too long",
       "POST /Device/List HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Type: " +
           std::string(kForm) + "\r\n\r\n3\r\na=1\r\n0\r\nT: " + std::string(70'000, 't') +
           "\r\n\r\n",
       400, false, ""},
      {"body announced over its limit",
       "POST /Device/List HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(kForm) +
           "\r\nContent-Length: 67108865\r\n\r\na=1",
       413, false, ""},
      {"unread body within the drain limit", post("text/plain", std::string(1000, 'x')), 200, true,
       "a= b= "},
      {"client waits for the go-ahead that a GET never asks for",
       "GET /Device/List HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       200, false, "a= b= "},
      {"HTTP/1.0 without keep-alive", "GET /Device/List HTTP/1.0\r\n\r\n", 200, false, "a= b= "},
  };
  for (const Case& c : cases) {
    const Outcome got = serve(c.raw);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.keep_alive, c.keep_alive) << c.name;
    if (got.handled) {
      EXPECT_EQ(got.params, c.params) << c.name;
    }
    // The name is the one serve() gives to the Exchange. Refusals must carry it too, and the line
    // breaks on both sides make sure that it is a whole field and not a piece of another.
    EXPECT_NE(got.head.find("\r\nServer: registry_8080\r\n"), std::string::npos) << c.name;
    // HTTP/1.0 closes unless told otherwise; 1.1 says when it closes.
    const bool http10 = c.raw.find("HTTP/1.0") != std::string::npos;
    // Both sides are booleans, so the field is required in some rows and forbidden in the rest.
    // For "/bad%zz" the right side is true and the field must be there; in the HTTP/1.0 row it is
    // false, although that connection closes too.
    EXPECT_EQ(got.head.find("Connection: close") != std::string::npos, !c.keep_alive && !http10)
        << c.name;
  }
}

TEST(Exchange, AHeadFieldTooLongForTheParserIsAHeadOverItsLimit) {
  // The target has no route, yet 431 is expected and not 404: the head fails in the parser, and
  // serve() returns before any route is looked up. The second request, with 65,000 bytes in the
  // same field, shows that a slightly shorter one still passes.
  EXPECT_EQ(
      serve("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(65'534, 'a') + "\r\n\r\n").status,
      431u);
  EXPECT_EQ(
      serve("GET /Device/List HTTP/1.1\r\nHost: x\r\nX: " + std::string(65'000, 'a') + "\r\n\r\n")
          .status,
      200u);
}

// Framing as strict as the best-kept parsers: every way one request could be read as two, or
// take memory out of proportion, is refused and ends the connection.
TEST(Exchange, FramingLeavesNoDoubtWhereARequestEnds) {
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
    bool keep_alive;
  };
  // A second request placed where a body would stand. It is 33 bytes long, the very Content-Length
  // used in the row "a coding beside a length": a reader trusting the length would swallow it as a
  // body, another could take it for the next request.
  const std::string hidden = "GET /HIDDEN HTTP/1.1\r\nHost: x\r\n\r\n";
  // The line break after more ends the head, so more has to be empty or consist of whole lines
  // with their own line breaks.
  const auto post_te = [&](std::string_view codings, std::string_view more = "") {
    return "POST /Device/List HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(codings) +
           "\r\n" + std::string(more) + "\r\n" + hidden;
  };
  const auto chunked = [](std::string_view body, std::string_view version = "1.1") {
    return "POST /Device/List HTTP/" + std::string(version) +
           "\r\nHost: x\r\nContent-Type: " + std::string(kForm) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(body);
  };
  // Twenty fields of 60,000 bytes: each within a field's limit, together over the head's.
  std::string big_trailer;
  for (char name = 'a'; name < 'a' + 20; ++name) {
    big_trailer.append(1, name).append(": ").append(60'000, 'v').append("\r\n");
  }
  // Each line takes 60,005 bytes, 1,200,100 for the names a to t. The blank line ends the trailer
  // properly, so its size is all there is to refuse.
  big_trailer.append("\r\n");
  // With an unknown coding, the last one decides: "gzip" alone gives 400, since nothing marks the
  // body's end, while "gzip, chunked" gives 501, also when spread over two lines. The limit of a
  // chunk-size line counts bytes and not the value: 5,000 zeros before a 3 still mean three, but
  // are refused. Errors in a chunk-size line are expected as 500, a trailer over the limit as 400.
  const std::vector<Case> cases = {
      {"a coding other than chunked", post_te("gzip"), 400, false},
      {"a coding that only ends in chunked", post_te("xchunked"), 400, false},
      {"chunked not last", post_te("chunked, identity"), 400, false},
      {"chunked twice", post_te("chunked, chunked"), 400, false},
      {"an empty coding list", post_te(""), 400, false},
      {"a coding beside a length", post_te("gzip", "Content-Length: 33\r\n"), 400, false},
      {"a coding the server does not implement, then chunked", post_te("gzip, chunked"), 501,
       false},
      {"the same over two lines", post_te("gzip", "Transfer-Encoding: chunked\r\n"), 501, false},
      {"a length, then chunked",
       "POST /Device/List HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400, false},
      {"chunked, then a length",
       "POST /Device/List HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "3\r\n\r\n0\r\n\r\n",
       400, false},
      {"two lengths that differ",
       "POST /Device/List HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: "
       "4\r\n\r\nabcd",
       400, false},
      {"HTTP/1.1 without Host", "GET /Device/List HTTP/1.1\r\n\r\n", 400, false},
      {"HTTP/1.1 with two Host lines", "GET /Device/List HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       400, false},
      {"HTTP/1.0 needs no Host", "GET /Device/List HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200,
       true},
      {"close in a Connection line after the first",
       "GET /Device/List HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: "
       "close\r\n\r\n",
       200, false},
      {"empty lines before the request line",
       "\r\n\n\r\nGET /Device/List HTTP/1.1\r\nHost: x\r\n\r\n", 200, true},
      {"chunk extensions within the line limit",
       chunked("3;" + std::string(4000, 'e') + "\r\na=1\r\n0\r\n\r\n"), 200, true},
      {"a chunk-size line over its limit",
       chunked("3;" + std::string(5000, 'e') + "\r\na=1\r\n0\r\n\r\n"), 500, false},
      {"a chunk-size line without an end", chunked("1;" + std::string(100'000, 'a')), 500, false},
      {"leading zeros past the line limit",
       chunked(std::string(5000, '0') + "3\r\na=1\r\n0\r\n\r\n"), 500, false},
      {"a control byte in a quoted chunk extension", chunked("3;q=\"x\ny\"\r\na=1\r\n0\r\n\r\n"),
       500, false},
      {"a trailer", chunked("3\r\na=1\r\n0\r\nX-Sum: 1\r\n\r\n"), 200, true},
      {"a trailer over the head's limit", chunked("3\r\na=1\r\n0\r\n" + big_trailer), 400, false},
      {"HTTP/1.0 with a coding is read, then closed",
       "POST /Device/List HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: " +
           std::string(kForm) + "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n",
       200, false},
  };
  for (const Case& c : cases) {
    const Outcome got = serve(c.raw);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.keep_alive, c.keep_alive) << c.name;
  }
}

// A chunk-size line is judged where it ends: a quoted extension value that does not close on
// its line is refused there, and what follows is neither waited for nor read.
TEST(Exchange, AChunkLineIsRefusedWhereItEnds) {
  // More than 100,000 bytes stand ready behind the broken chunk line, so a reader that went on
  // looking for the closing quote would eat into them and be noticed.
  const std::string after = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(100'000, 'x');
  const Outcome got =
      serve("POST /Device/List HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(kForm) +
            "\r\nTransfer-Encoding: chunked\r\n\r\n3;q=\"x\r\na=1\r\n0\r\n\r\n" + after);
  EXPECT_EQ(got.status, 500u);
  EXPECT_FALSE(got.keep_alive);
  // Only the end is compared: how much of the refused request's own body is left in front of the
  // next one is not laid down.
  EXPECT_TRUE(got.rest.ends_with(after)) << got.rest.size();
}

// Nothing of a request is read from its trailer: not the token's cookie, nor anything else.
TEST(Exchange, TrailerFieldsNeverBecomeRequestHeaders) {
  // The trailer names two fields that would matter: a Cookie, and a Content-Type that would turn
  // the form into plain text. That a=1 still arrives as a parameter shows the head's type held.
  const Outcome got =
      serve("POST /Device/List HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(kForm) +
            "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\nCookie: User_tokey=stolen\r\n"
            "Content-Type: text/plain\r\n\r\nGET /next HTTP/1.1\r\n");
  EXPECT_EQ(got.status, 200u);
  EXPECT_TRUE(got.handled);
  EXPECT_EQ(got.cookie, "");
  EXPECT_EQ(got.params, "a=[1] b= ");
  EXPECT_TRUE(got.keep_alive);
  // The trailer is consumed to its last byte, and nothing beyond it. The next request may be
  // incomplete, as nobody reads it here.
  EXPECT_EQ(got.rest, "GET /next HTTP/1.1\r\n");
}

}  // namespace

namespace {

// The head without its Date line, which changes with the second.
std::string without_date(std::string head) {
  const std::size_t date = head.find("\r\nDate: ");
  // The search for the line's end starts two bytes on, past the line break that the match itself
  // begins with; from date it would find that same break and erase nothing. In "A\r\nDate: t\r\nB"
  // the match is at 1 and the next break at 10, so nine bytes go and "A\r\nB" remains.
  if (date != std::string::npos) head.erase(date, head.find("\r\n", date + 2) - date);
  return head;
}

}  // namespace

// Cross-origin reading: a listed origin's preflight is answered by the exchange, its other
// answers carry what lets the page read them; any other request is answered byte for byte as
// while no origin is listed.
TEST(Exchange, PagesOfListedOriginsReadTheAnswers) {
  // The requests below use the second origin of the list, so a match must look further than the
  // first entry.
  const framework::web::CorsOrigins cors({"http://127.0.0.1:8081", "https://app.example.com"});
  const auto request = [](std::string_view method, std::string_view path, std::string_view more) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" +
           std::string(more) + "\r\n";
  };
  const std::string listed = "Origin: https://app.example.com\r\n";
  const std::string ask = "Access-Control-Request-Method: POST\r\n";
  const std::string preflight_fields =
      "Access-Control-Allow-Origin: https://app.example.com\r\n"
      "Access-Control-Allow-Credentials: true\r\n"
      "Access-Control-Allow-Methods: GET, POST\r\n"
      "Access-Control-Allow-Headers: Content-Type\r\n"
      "Access-Control-Max-Age: 600\r\n"
      "Vary: Origin\r\n\r\n";
  const std::string answer_fields =
      "Access-Control-Allow-Origin: https://app.example.com\r\n"
      "Access-Control-Allow-Credentials: true\r\n"
      "Vary: Origin\r\n\r\n";
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
    bool handled;
    // A non-empty text includes the blank line that ends the head, so comparing the end also shows
    // that no other field follows.
    std::string fields;  // what the head ends with; "": no CORS field at all
  };
  // insert(28, listed) puts the Origin line right behind the request line: "POST /Device/List
  // HTTP/1.1" has 26 bytes and its line break two. A listed preflight gets 204 even for a path
  // without a route, so it is answered ahead of the lookup. Origins are compared exactly: a
  // shortened host, a closing slash or upper case makes the request an ordinary OPTIONS that
  // reaches the handler.
  const std::vector<Case> cases = {
      {"preflight of a listed origin", request("OPTIONS", "/Device/List", listed + ask), 204, false,
       preflight_fields},
      {"preflight of a listed origin to no route", request("OPTIONS", "/nowhere", listed + ask),
       204, false, preflight_fields},
      {"preflight with a body of a listed origin",
       request("OPTIONS", "/Device/List", listed + ask + "Content-Length: 3\r\n") + "a=1", 204,
       false, preflight_fields},
      {"OPTIONS without Access-Control-Request-Method", request("OPTIONS", "/Device/List", listed),
       200, true, answer_fields},
      {"GET of a listed origin", request("GET", "/Device/List", listed), 200, true, answer_fields},
      {"POST of a listed origin", post(kForm, "a=1").insert(28, listed), 200, true, answer_fields},
      {"404 to a listed origin", request("GET", "/nowhere", listed), 404, false, answer_fields},
      {"405 to a listed origin", request("FOO", "/Device/List", listed), 405, false, answer_fields},
      {"400 to a listed origin", request("GET", "/bad%zz", listed), 400, false, answer_fields},
      {"413 to a listed origin", post(kForm, names(10'001)).insert(28, listed), 413, false,
       answer_fields},
      {"preflight of an unlisted origin",
       request("OPTIONS", "/Device/List", "Origin: https://evil.example.com\r\n" + ask), 200, true,
       ""},
      {"preflight of a listed origin's prefix",
       request("OPTIONS", "/Device/List", "Origin: https://app.example.co\r\n" + ask), 200, true,
       ""},
      {"preflight of a listed origin with a path",
       request("OPTIONS", "/Device/List", "Origin: https://app.example.com/\r\n" + ask), 200, true,
       ""},
      {"preflight of a listed origin in upper case",
       request("OPTIONS", "/Device/List", "Origin: HTTPS://APP.EXAMPLE.COM\r\n" + ask), 200, true,
       ""},
      {"GET of an unlisted origin", request("GET", "/Device/List", "Origin: null\r\n"), 200, true,
       ""},
      {"a huge Origin",
       request("GET", "/Device/List", "Origin: " + std::string(60'000, 'h') + "\r\n"), 200, true,
       ""},
      {"404 without Origin", request("GET", "/nowhere", ""), 404, false, ""},
  };
  for (const Case& c : cases) {
    const Outcome got = serve(c.raw, &cors);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.handled, c.handled) << c.name;
    // Of the statuses in this table only 400 ends the connection; the 413 here comes from too many
    // parameters in a body that could be read to its end.
    EXPECT_EQ(got.keep_alive, c.status != 400) << c.name;
    if (c.fields.empty()) {
      EXPECT_EQ(got.head.find("Access-Control-"), std::string::npos) << c.name;
      EXPECT_EQ(got.head.find("Vary"), std::string::npos) << c.name;
      EXPECT_EQ(got.allowed_origin, "") << c.name;
      // Answered exactly as while no origin is listed.
      EXPECT_EQ(without_date(got.head), without_date(serve(c.raw).head)) << c.name;
    } else {
      EXPECT_TRUE(got.head.ends_with(c.fields)) << c.name << "\n" << got.head;
      // Once, at the end of the head.
      EXPECT_EQ(got.head.find("Access-Control-"), got.head.size() - c.fields.size()) << c.name;
      // serve() records the allowed origin only when a handler runs, so for the other rows the
      // value is empty and says nothing.
      if (c.handled) {
        EXPECT_EQ(got.allowed_origin, "https://app.example.com") << c.name;
      }
    }
    // A 204 has no length, any other answer has one.
    EXPECT_EQ(got.head.find("Content-Length") == std::string::npos, c.status == 204)
        << c.name << "\n"
        << got.head;
  }
}

// While no origin is listed, an Origin changes nothing: the handler sees none allowed.
TEST(Exchange, NoListedOriginLeavesOriginUnread) {
  // Passed by address, so allow_origins() is really called, with an empty list. The last check
  // compares this with a run in which it is not called at all.
  const framework::web::CorsOrigins none;
  const std::string raw =
      "OPTIONS /Device/List HTTP/1.1\r\nHost: x\r\nOrigin: https://app.example.com\r\n"
      "Access-Control-Request-Method: POST\r\n\r\n";
  const Outcome got = serve(raw, &none);
  // The request has the form of a preflight, but without a listed origin it is an ordinary
  // OPTIONS: 200 from the handler, not 204.
  EXPECT_EQ(got.status, 200u);
  EXPECT_TRUE(got.handled);
  EXPECT_EQ(got.allowed_origin, "");
  EXPECT_EQ(without_date(got.head), without_date(serve(raw).head));
}
