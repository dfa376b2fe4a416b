// The server through real loopback connections, with fake handlers in place of the service's.
#include "framework/web/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/web/context.hpp"
#include "framework/web/pages.hpp"
#include "http_client.hpp"

namespace {

using framework::web::Context;
using framework::web::Router;
using framework::web::Server;
using framework::web::ServerOptions;

using testing_http::Client;
using testing_http::Response;

std::string request(std::string_view method, std::string_view target,
                    const std::vector<std::string>& headers = {}, std::string_view body = {},
                    bool with_length = true) {
  std::string out(method);
  out.append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& h : headers) out.append(h).append("\r\n");
  if (with_length && (!body.empty() || method == "POST")) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

// Standard output captured into a file until finish(); checks go after it, so that their own
// messages are seen.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    std::string name = (std::filesystem::temp_directory_path() / "web_server_test_XXXXXX").string();
    fd_ = ::mkstemp(name.data());
    path_ = name;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  // A test that ends early shows what was captured.
  ~CapturedStdout() {
    const std::string text = finish();
    if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0) std::cerr << text;
  }

  std::string finish() {
    if (saved_ < 0) return {};
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    ::close(fd_);
    std::ifstream in(path_);
    std::string text(std::istreambuf_iterator<char>(in), {});
    ::unlink(path_.c_str());
    return text;
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// A body of `pieces` pieces of one letter each, a piece's worth each; it claims `claimed` bytes
// (by default what it makes).
class Letters final : public framework::web::BodySource {
 public:
  Letters(std::size_t pieces, std::size_t claimed = 0)
      : pieces_(pieces), claimed_(claimed != 0 ? claimed : pieces * framework::web::kBodyPiece) {}
  bool measure() override { return ++measured_ > pieces_; }
  std::size_t size() const override { return claimed_; }
  bool next(std::string& out) override {
    out.append(framework::web::kBodyPiece, static_cast<char>('a' + made_ % 26));
    return ++made_ < pieces_;
  }

 private:
  std::size_t pieces_, claimed_;
  std::size_t measured_ = 0, made_ = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes what the handler sees: method, path, cookie and the parameters asked for.
    router_.add("/Device/List", [this](Context& ctx) -> asio::awaitable<void> {
      ++handled_;
      std::string body(ctx.method());
      body.append(" ").append(ctx.path()).append(" cookie=").append(ctx.cookie("User_tokey"));
      for (const char* name : {"User_tokey", "a", "b", "f"}) {
        body.append(" ").append(name).append("=");
        if (const auto* values = ctx.params().find(name)) {
          for (const auto& v : *values) body.append("[").append(v).append("]");
        }
      }
      ctx.respond(200, "text/plain; charset=utf-8", body);
      co_return;
    });
    router_.add("/Envelope", [](Context& ctx) -> asio::awaitable<void> {
      // An envelope as the service writes it: the server adds its headers by the media type.
      ctx.respond(200, framework::web::kJsonType,
                  "{\n  \"Code\": 201,\n  \"Msg\": \"请重新登陆!\",\n  \"Data\": null\n}");
      co_return;
    });
    router_.add("/Throw", [](Context&) -> asio::awaitable<void> {
      throw std::runtime_error("boom <b>");
      co_return;
    });
    router_.add("/Silent", [](Context&) -> asio::awaitable<void> { co_return; });
    router_.add("/Pieces", [](Context& ctx) -> asio::awaitable<void> {
      const std::string claimed(ctx.params().get("claimed"));
      ctx.respond(200, "text/plain",
                  std::make_unique<Letters>(40, claimed.empty() ? 0 : std::stoul(claimed)));
      co_return;
    });
    router_.add("/Wait", [](Context& ctx) -> asio::awaitable<void> {
      // Awaits other work without holding the I/O thread.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
      ctx.respond(200, "text/plain", "waited");
    });
    ServerOptions options;
    options.server_name = "registry_8080";
    options.app_name = "registry_8080";
    options.threads = 2;
    server_ = std::make_unique<Server>(options, router_);
    ASSERT_EQ(server_->listen(0).message(), "");
    server_->start(options.threads);
    port_ = server_->port();
  }

  void TearDown() override { server_.reset(); }

  Response once(const std::string& raw, bool head = false) const {
    Client c(port_);
    c.send(raw);
    return c.read(head);
  }

  // Waits until the server holds no connection; gives whether it got there within a minute.
  bool connections_drop_to_zero() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (server_->connections() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Router router_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::atomic<int> handled_{0};
};

TEST_F(ServerTest, EnvelopeAnswerHasExactHeadersAndHeadHasNoBody) {
  const Response get = once(request("GET", "/Envelope"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers.at("server"), "registry_8080");
  EXPECT_EQ(get.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(get.headers.at("content-length"), "62");
  // Per user: no shared cache keeps it, and it is read as JSON only.
  EXPECT_EQ(get.headers.at("cache-control"), "no-store");
  EXPECT_EQ(get.headers.at("x-content-type-options"), "nosniff");
  EXPECT_EQ(get.headers.size(), 6u);  // with Date
  EXPECT_EQ(get.body, "{\n  \"Code\": 201,\n  \"Msg\": \"请重新登陆!\",\n  \"Data\": null\n}");

  // HEAD: same headers, and nothing after them on a connection that stays open.
  Client c(port_);
  c.send(request("HEAD", "/Envelope") + request("GET", "/Silent"));
  const Response head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("content-length"), "62");
  EXPECT_EQ(head.headers.at("server"), "registry_8080");
  const Response next = c.read();
  EXPECT_EQ(next.status, 200);  // a handler that answers nothing: 200, empty
  EXPECT_EQ(next.headers.at("content-length"), "0");
  EXPECT_EQ(next.body, "");
}

// A body made while it is sent: its measured length in the head, its pieces in order, HEAD
// without them, the connection kept for the next request; a body that breaks its measure ends
// its connection (its framing would be wrong), and the server serves on.
TEST_F(ServerTest, WritesABodyMadeWhileSent) {
  const std::size_t piece = framework::web::kBodyPiece;
  Client c(port_);
  c.send(request("GET", "/Pieces") + request("HEAD", "/Pieces") + request("GET", "/Silent"));
  const Response get = c.read();
  EXPECT_EQ(get.headers.at("content-length"), std::to_string(40 * piece));
  ASSERT_EQ(get.body.size(), 40 * piece);
  for (std::size_t i = 0; i < 40; ++i) {
    ASSERT_EQ(get.body.find_first_not_of(static_cast<char>('a' + i % 26), i * piece),
              i == 39 ? std::string::npos : (i + 1) * piece)
        << "piece " << i;
  }
  const Response head = c.read(true);
  EXPECT_EQ(head.headers.at("content-length"), std::to_string(40 * piece));
  EXPECT_EQ(c.read().status, 200);

  for (const std::size_t claimed : {40 * piece - 1, 40 * piece + 1}) {
    Client broken(port_);
    broken.send(request("GET", "/Pieces?claimed=" + std::to_string(claimed)));
    EXPECT_THROW(broken.read(), std::runtime_error) << "claimed " << claimed;
  }
  EXPECT_EQ(once(request("GET", "/Silent")).status, 200);
}

TEST_F(ServerTest, AnswersErrorPagesWithTheServerHeader) {
  struct Case {
    std::string raw;
    int status;
    std::string title;
  };
  const std::vector<Case> cases = {
      {request("FOO", "/Device/List"), 405, "Method Not Allowed"},
      {request("get", "/Device/List"), 405, "Method Not Allowed"},
      {request("GET", "/device/list"), 404, "Not Found"},
      {request("GET", "/Device/List/x"), 404, "Not Found"},
      {request("CONNECT", "example.com:443"), 404, "Not Found"},
      {request("OPTIONS", "*"), 404, "Not Found"},
      {request("POST", "/Device/List?a=1;b=2", {}, ""), 500, "Internal Server Error"},
      {request("DELETE", "/Device/List?a=%zz"), 500, "Internal Server Error"},
      {request("POST", "/Device/List", {"Content-Type: text/plain; x"}, "a=1"), 500,
       "Internal Server Error"},
      {request("POST", "/Device/List", {"Content-Type: multipart/form-data"}, "x"), 500,
       "Internal Server Error"},
      {request("POST", "/Device/List", {"Content-Type: multipart/form-data; boundary=q"},
               "--q\r\nbroken"),
       500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    const Response r = once(c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw;
    EXPECT_EQ(r.header("server"), "registry_8080") << c.raw;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << c.raw;
    EXPECT_NE(r.body.find("<title>" + c.title + "</title>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<h1>" + c.title + "</h1>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("href=\"/\""), std::string::npos) << r.body;
    // Only a 405 names the methods, all sixteen of the method table in its order.
    if (c.status == 405) {
      EXPECT_EQ(r.header("allow"),
                "GET, POST, PUT, DELETE, PATCH, OPTIONS, HEAD, TRACE, CONNECT, MKCOL, COPY, MOVE, "
                "PROPFIND, PROPPATCH, LOCK, UNLOCK")
          << c.raw;
    } else {
      EXPECT_EQ(r.headers.count("allow"), 0u) << c.raw;
    }
  }
  EXPECT_EQ(handled_.load(), 0);  // none of them reached the handler
}

TEST_F(ServerTest, CollectsParametersInOrder) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const std::string multipart = "Content-Type: multipart/form-data; boundary=XyZ";
  const std::string parts =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfrom part\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.txt\"\r\n\r\nFILE\r\n"
      "--XyZ--\r\n";
  struct Case {
    std::string raw;
    std::string echoed;
  };
  const std::vector<Case> cases = {
      {request("GET", "/Device/List?User_tokey=q&a=1+2&a=%41"),
       "GET /Device/List cookie= User_tokey=[q] a=[1 2][A] b= f="},
      // GET and HEAD ignore query errors and use what parsed.
      {request("GET", "/Device/List?a=1;b=2&b=3"),
       "GET /Device/List cookie= User_tokey= a= b=[3] f="},
      // Body values first, then the query's.
      {request("POST", "/Device/List?User_tokey=query", {form}, "User_tokey=body&b=%E4%B8%AD"),
       "POST /Device/List cookie= User_tokey=[body][query] a= b=[中] f="},
      {request("PATCH", "/Device/List?a=q", {form + "; charset=utf-8"}, "a=b"),
       "PATCH /Device/List cookie= User_tokey= a=[b][q] b= f="},
      // DELETE bodies and other media types are not forms.
      {request("DELETE", "/Device/List?a=q", {form}, "a=body"),
       "DELETE /Device/List cookie= User_tokey= a=[q] b= f="},
      {request("POST", "/Device/List?a=q", {"Content-Type: application/json"}, "a=body"),
       "POST /Device/List cookie= User_tokey= a=[q] b= f="},
      // Multipart: the query first, then the text fields; files skipped.
      {request("PUT", "/Device/List?a=q", {multipart}, parts),
       "PUT /Device/List cookie= User_tokey= a=[q][from part] b= f="},
      {request("DELETE", "/Device/List", {multipart}, parts),
       "DELETE /Device/List cookie= User_tokey= a=[from part] b= f="},
      // Chunked bodies read the same.
      {request("POST", "/Device/List", {form, "Transfer-Encoding: chunked"},
               "4\r\na=12\r\n3\r\n&b=\r\n1\r\nx\r\n0\r\n\r\n", false),
       "POST /Device/List cookie= User_tokey= a=[12] b=[x] f="},
      // Cookies: quotes removed, invalid values skipped, every Cookie line searched.
      {request("GET", "/Device/List", {"Cookie: User_tokey=\"quoted\""}),
       "GET /Device/List cookie=quoted User_tokey= a= b= f="},
      {request("GET", "/Device/List?User_tokey=q", {"Cookie: User_tokey=a\\b"}),
       "GET /Device/List cookie= User_tokey=[q] a= b= f="},
      {request("GET", "/Device/List", {"Cookie: x=1; User_tokey=bad\\", "Cookie: User_tokey=two"}),
       "GET /Device/List cookie=two User_tokey= a= b= f="},
      // Every method of the table reaches the handler; paths by the matching rules.
      {request("PROPFIND", "//Device//List/"),
       "PROPFIND //Device//List/ cookie= User_tokey= a= b= f="},
      {request("OPTIONS", "/Device.html/List.json"),
       "OPTIONS /Device.html/List.json cookie= User_tokey= a= b= f="},
      {request("UNLOCK", "/Device%2FList"), "UNLOCK /Device/List cookie= User_tokey= a= b= f="},
  };
  for (const auto& c : cases) {
    const Response r = once(c.raw);
    EXPECT_EQ(r.status, 200) << c.raw;
    EXPECT_EQ(r.body, c.echoed) << c.raw;
  }
}

TEST_F(ServerTest, RefusesBodiesOverTheirLimit) {
  CapturedStdout out;
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  // Refused as announced, before the client has sent more than the start of it.
  const Response too_large =
      once(request("POST", "/Device/List", {form, "Content-Length: 67108865"}, "a=1", false));
  // Exactly at the limit is fine.
  const Response at_limit =
      once(request("POST", "/Device/List", {form}, "z=" + std::string((64u << 20) - 2, 'z')));
  const std::string log = out.finish();

  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.header("server"), "registry_8080");
  EXPECT_EQ(too_large.header("connection"), "close");
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(handled_.load(), 1);
  EXPECT_EQ(count_of(log, "Error parsing request body:request body too large"), 1u);
}

TEST_F(ServerTest, AFailingHandlerGetsTheCrashPageAndTheServiceGoesOn) {
  CapturedStdout out;
  const Response r =
      once(request("GET", "/Throw?x=<y>", {"X-Forwarded-For: 10.9.8.7:1234, 10.0.0.1"}));
  const Response next = once(request("GET", "/Wait"));
  const std::string log = out.finish();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("server"), "registry_8080");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("registry_8080:boom &lt;b&gt;"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("/Throw?x=&lt;y&gt;"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(">GET<"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("10.9.8.7"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<pre>"), std::string::npos) << r.body;

  // The service keeps serving.
  EXPECT_EQ(next.body, "waited");
  EXPECT_EQ(count_of(log, "\x1b[1;35m[C]\x1b[0m  the request url is  /Throw"), 1u) << log;
  EXPECT_EQ(count_of(log, "\x1b[1;35m[C]\x1b[0m  Handler crashed with error boom <b>"), 1u) << log;
  // At least one entry per frame after those two, and no request line for the failed request.
  EXPECT_GT(count_of(log, "[C]"), 2u);
  EXPECT_EQ(count_of(log, "/Throw"), 1u) << log;
  EXPECT_EQ(count_of(log, "/Wait   r:/Wait"), 1u) << log;
}

TEST_F(ServerTest, WritesOneRequestLinePerAnswer) {
  CapturedStdout out;
  once(request("GET", "/Envelope", {"X-Forwarded-For: 192.168.7.9"}));
  once(request("FOO", "/Envelope"));
  once(request("POST", "/Device/List?a=1;b=2"));
  const std::string log = out.finish();
  EXPECT_EQ(count_of(log, "\x1b[1;44m[D]\x1b[0m  |    192.168.7.9|\x1b[97;42m 200 \x1b[0m|"), 1u)
      << log;
  EXPECT_EQ(count_of(log, "|   match|\x1b[97;44m GET     \x1b[0m /Envelope   r:/Envelope\n"), 1u)
      << log;
  EXPECT_EQ(count_of(log, "|      127.0.0.1|\x1b[97;43m 405 \x1b[0m|"), 1u) << log;
  EXPECT_EQ(count_of(log, "| nomatch|\x1b[0m FOO     \x1b[0m /Envelope\n"), 1u) << log;
  EXPECT_EQ(count_of(log,
                     "\x1b[1;31m[E]\x1b[0m  Error parsing request body:invalid semicolon "
                     "separator in query\n"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "\x1b[97;41m 500 \x1b[0m|"), 1u) << log;
}

TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersInOrder) {
  Client c(port_);
  c.send(request("GET", "/Wait") + request("GET", "/Device/List?a=1") + request("FOO", "/") +
         request("GET", "/Envelope"));
  EXPECT_EQ(c.read().body, "waited");
  EXPECT_EQ(c.read().body, "GET /Device/List cookie= User_tokey= a=[1] b= f=");
  EXPECT_EQ(c.read().status, 405);
  EXPECT_EQ(c.read().status, 200);

  // HTTP/1.0 closes unless asked to keep alive.
  Client old(port_);
  old.send("GET /Envelope HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.read().status, 200);
  EXPECT_TRUE(old.closed_by_server());
  Client kept(port_);
  kept.send("GET /Envelope HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const Response r = kept.read();
  EXPECT_EQ(r.header("connection"), "keep-alive");
  kept.send("GET /Silent HTTP/1.0\r\n\r\n");
  EXPECT_EQ(kept.read().status, 200);
  EXPECT_TRUE(kept.closed_by_server());
}

TEST_F(ServerTest, AsksForTheBodyWhenTheClientWaitsForIt) {
  Client c(port_);
  c.send(
      "POST /Device/List HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(c.read().status, 100);
  c.send("a=1");
  EXPECT_EQ(c.read().body, "POST /Device/List cookie= User_tokey= a=[1] b= f=");
}

TEST_F(ServerTest, MalformedRequestsAndBrokenClientsLeaveNothingBehind) {
  struct Case {
    std::string raw;
    int status;  // 0: no answer expected
  };
  const std::vector<Case> cases = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /Device/List HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /Device/List HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /Device/List HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"GET /Device/List HTTP/1.1\r\nX: " + std::string(2 << 20, 'x') + "\r\n\r\n", 431},
      // Fields too long for the parser's container, within the head limit.
      {"GET /Device/List HTTP/1.1\r\nX: " + std::string(65534, 'x') + "\r\n\r\n", 431},
      {"GET /Device/List HTTP/1.1\r\n" + std::string(70000, 'N') + ": v\r\n\r\n", 431},
      {"POST /Device/List HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n\r\n3\r\na=1\r\n0\r\nT: " +
           std::string(70000, 't') + "\r\n\r\n",
       400},
      // The client leaves in the middle of the head, or of the body.
      {"GET /Device/Li", 0},
      {"POST /Device/List HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 100\r\n\r\na=1",
       0},
      {"PUT /Device/List HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
       "Content-Length: 100000\r\n\r\n--b\r\n",
       0},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.send(c.raw);
    if (c.status != 0) {
      const Response r = client.read();
      EXPECT_EQ(r.status, c.status) << c.raw.substr(0, 60);
      EXPECT_EQ(r.header("server"), "registry_8080");
      EXPECT_TRUE(client.closed_by_server()) << c.raw.substr(0, 60);
    } else {
      client.close();
    }
  }
  EXPECT_TRUE(connections_drop_to_zero()) << server_->connections();
  EXPECT_EQ(handled_.load(), 0);
  EXPECT_EQ(once(request("GET", "/Envelope")).status, 200);
}

TEST_F(ServerTest, AnUnreadBodyIsDrainedOrTheConnectionClosed) {
  // A body nobody reads: small ones are skipped and the connection goes on.
  Client c(port_);
  c.send(request("GET", "/Envelope", {}, std::string(1000, 'x')) + request("GET", "/Silent"));
  EXPECT_EQ(c.read().status, 200);
  EXPECT_EQ(c.read().status, 200);
  // Large ones end the connection after the answer.
  Client big(port_);
  big.send(request("FOO", "/Envelope", {"Content-Length: 10000000"}, "", false) +
           std::string(512 << 10, 'x'));
  const Response r = big.read();
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("connection"), "close");
}

TEST(RunIoContext, AnExceptionFromAHandlerIsLoggedAndTheThreadServesOn) {
  CapturedStdout out;
  asio::io_context ctx;
  bool after = false;
  asio::post(ctx, [] { throw std::runtime_error("escaped"); });
  asio::post(ctx, [&after] { after = true; });
  framework::web::run_io_context(ctx);
  EXPECT_TRUE(after);
  // The frames follow from the tracing thread; the entry itself is written at once.
  const std::string text = out.finish();
  EXPECT_EQ(count_of(text, "[HTTP] I/O handler failed: escaped"), 1u) << text;
}

}  // namespace
