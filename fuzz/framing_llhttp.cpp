// The server's request reader judged against a second one: the same bytes, as one connection
// sends them, go to our reader (framework::web::RequestParser, driven as the connection loop of
// server.cpp drives it) and to llhttp (HTTP_REQUEST, its strict mode, no lenient flag).
//
// Properties, request by request along the connection:
//   - where both read a request, they read the same method, target, version, header fields
//     (name and value, in order), body (de-chunked) and the same offset where the next request
//     begins; and our server reads on after it only if llhttp would;
//   - where llhttp refuses a request, ours refuses it too (or stops short of it), and where ours
//     refuses one llhttp reads, the refusal is one of the server's own rules below;
//   - neither completes a request whose end the other still waits for;
//   - our reader reads the same whether the bytes arrive at once or in small pieces.
//
// Where the two differ by design, the case is skipped precisely (and shown with DR_FUZZ_TRACE=1):
//   - methods llhttp does not know: ours reads any token as a method (and answers 405); the
//     comparison ends at the first such request. CONNECT ends it too: llhttp hands what follows
//     its head to a tunnel, whatever its framing fields say, where ours reads a CONNECT's framing
//     as any request's; and an upgrade (Connection: upgrade with Upgrade), which llhttp reads
//     without judging its codings when it has no body, and ours ignores;
//   - our limits, which llhttp does not have: the head (1 MiB), a field (65,533 bytes), a
//     chunk-size line (4 KiB), the trailer (with the head's limit), and Beast's 4 KiB for a
//     folded value;
//   - the server's rules: HTTP/1.1 without exactly one Host, codings before "chunked" (501),
//     versions other than 1.0 and 1.1; and a target's characters, which llhttp judges and ours
//     leaves to its target reader after the head (request_path's target fuzzes that);
//   - what the RFCs let a recipient accept or refuse and the two choose differently: a bare LF
//     for a line end, several spaces in the request line, CRs alone before a request line, a
//     request line without a version (HTTP/0.9); Beast's refusals of a Connection that is not a
//     list of tokens (in a head or a trailer), of a Content-Length or Transfer-Encoding in a
//     trailer, of a Transfer-Encoding line after a chunked one; and the syntax llhttp refuses
//     where the RFCs let ours read it (equal Content-Length values, empty list elements and tabs
//     around codings and lengths, whitespace and quoted pairs in chunk extensions): the request
//     written plainly, as ours read it, must then read the same in llhttp;
//   - what llhttp reads and the RFCs do not allow: an empty field name, an empty chunk extension
//     name or unquoted value, a DEL in a quoted one or a quote after a token's bytes, an empty
//     Transfer-Encoding (ignored, where the server must answer 400), a list of codings with a byte
//     outside a token (llhttp reads no further, and misses a "chunked" after it), a Connection
//     option before a tab (missed);
//   - trailers: ours drops them (nothing of a request is read from its trailer), so only their
//     syntax counts, and llhttp's end of a connection for a "Connection: close" in a trailer is
//     none of ours;
//   - a refusal's status (400, 431, 501): only whether the request is refused is compared.
// The driver reads every body whole, as the server does for a form; the server may close a
// connection earlier (a body over what it drains, a client waiting for 100 Continue that is not
// asked), which only shortens what is compared.
#include <llhttp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "framework/ascii.hpp"
#include "framework/asio.hpp"
#include "framework/web/exchange.hpp"
#include "framework/web/request_parser.hpp"

namespace fuzz {
namespace {

namespace web = framework::web;
using framework::iequals;

// As server.cpp reads a connection: at most this much at once.
constexpr std::size_t kMaxHeadRead = 64 << 10;
// The most requests compared on one connection.
constexpr std::size_t kMaxRequests = 16;

bool tracing() {
  static const bool trace = std::getenv("DR_FUZZ_TRACE") != nullptr;
  return trace;
}

void trace(const char* what, std::string_view detail = {}) {
  if (!tracing()) return;
  std::fprintf(stderr, "skip: %s: \"%s\"\n", what, readable(detail, 300).c_str());
}

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;
  unsigned version = 0;
  Fields fields;
  std::string body;
  std::size_t end = 0;  // the offset where the next request begins
  bool keep_alive = false;
  // llhttp only: where it begins (after empty lines) and its head ends, keep-alive as the head
  // alone tells, a switch of protocols after it, and whether the request line had a version.
  std::size_t begin = 0;
  std::size_t head_end = 0;
  std::size_t trailer_begin = 0;  // after the last chunk's line (0: no trailer)
  bool head_keep_alive = false;
  bool empty_field_name = false;  // in its head or its trailer
  // A chunk extension's name, or its unquoted value, empty; a control byte in one; or a value of a
  // token, then a quoted string.
  bool odd_extension = false;
  bool upgrade = false;
  bool has_version = false;
  bool chunked = false;  // ours only
};

enum class Stop {
  Ended,     // the bytes end between requests or inside one: no answer
  Refused,   // the next request is refused
  Closed,    // the connection ends after the last request read
  Upgraded,  // llhttp: the rest of the bytes belong to another protocol
};

struct Reading {
  std::vector<Request> requests;
  Stop stop = Stop::Ended;
  // The request that stopped the reading: its head, when that was read (ours: its fields too).
  bool head_read = false;
  Request next;
  // Why it was refused.
  bool in_head = false;
  web::Framing framing = web::Framing::Sound;
  beast::error_code ec;
  unsigned status = 0;
  llhttp_errno_t error = HPE_OK;
  std::string reason;
  std::size_t error_at = 0;
};

std::string describe(const Reading& r) {
  std::string s = std::to_string(r.requests.size()) + " request(s), then ";
  switch (r.stop) {
    case Stop::Ended:
      s += "the end";
      break;
    case Stop::Refused:
      s += "refused: " + (r.reason.empty() ? r.ec.message() : r.reason) + " at " +
           std::to_string(r.error_at);
      break;
    case Stop::Closed:
      s += "closed";
      break;
    case Stop::Upgraded:
      s += "an upgrade";
      break;
  }
  return s;
}

// --- ours: a connection as server.cpp reads it, from bytes instead of a socket -----------------

// A socket whose peer sends the bytes in pieces of at most piece bytes, then closes.
class Wire {
 public:
  Wire(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    if (at_ == bytes_.size()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t n = asio::buffer_copy(
        buffers, asio::buffer(bytes_.data() + at_, std::min(piece_, bytes_.size() - at_)));
    at_ += n;
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // The offset of the first byte not yet consumed from buffer.
  std::size_t offset(const beast::flat_buffer& buffer) const { return at_ - buffer.size(); }

 private:
  std::string_view bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// Connection::read_some.
beast::error_code read_more(Wire& wire, beast::flat_buffer& buffer) {
  beast::error_code ec;
  const std::size_t n = wire.read_some(buffer.prepare(beast::read_size(buffer, kMaxHeadRead)), ec);
  buffer.commit(n);
  if (ec == asio::error::eof) return http::error::end_of_stream;
  return ec;
}

// Connection::read_head, with Beast's synchronous read of the head for its asynchronous one.
beast::error_code read_head(Wire& wire, beast::flat_buffer& buffer, web::RequestParser& parser) {
  beast::error_code ec;
  if (buffer.size() == 0) {
    ec = read_more(wire, buffer);
    if (ec) return ec;
  }
  std::size_t skipped = 0;
  for (;;) {
    const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t empty = web::leading_empty_lines(held);
    buffer.consume(empty);
    skipped += empty;
    if (skipped > web::kHeaderLimit) return http::error::header_limit;
    if (buffer.size() != 0 && held.substr(empty) != "\r") break;
    ec = read_more(wire, buffer);
    if (ec) return ec == http::error::end_of_stream ? http::error::partial_message : ec;
  }
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more) {
    ec = {};
    http::read_header(wire, buffer, parser, ec);
  }
  return ec;
}

// Connection::read_body_step.
beast::error_code read_body_step(Wire& wire, beast::flat_buffer& buffer,
                                 web::RequestParser& parser) {
  beast::error_code ec;
  for (;;) {
    if (buffer.size() != 0) {
      const std::size_t used = parser.put_checked(buffer.data(), ec);
      buffer.consume(used);
      if (ec != http::error::need_more) return ec;
      if (used != 0) return {};
    }
    ec = read_more(wire, buffer);
    if (ec == http::error::end_of_stream) {
      parser.put_eof(ec);
      return ec;
    }
    if (ec) return ec;
  }
}

Request head_of(const web::RequestParser& parser) {
  const auto& req = parser.get();
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.version = req.version();
  for (const auto& field : req) {
    r.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.chunked = parser.chunked();
  return r;
}

Reading read_ours(std::string_view input, std::size_t piece) {
  Wire wire(input, piece);
  beast::flat_buffer buffer;
  // The connection's body buffer (Connection::body_buffer_), as Exchange::prepare_read points
  // the parser at it before every read.
  const auto chunk = std::make_unique<char[]>(web::kBodyChunk);
  Reading r;
  while (r.requests.size() < kMaxRequests) {
    web::RequestParser parser;
    beast::error_code ec = read_head(wire, buffer, parser);
    if (ec) {
      unsigned status = 0;
      if (web::malformed_head_status(parser, ec, status)) {
        r.stop = Stop::Refused;
        r.in_head = true;
        r.status = status;
        r.framing = parser.framing();
        r.ec = ec;
        r.error_at = wire.offset(buffer);
      }
      return r;
    }
    Request req = head_of(parser);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.get();
      parser.get().body().size = web::kBodyChunk;
      ec = read_body_step(wire, buffer, parser);
      if (ec == http::error::need_buffer) ec = {};
      req.body.append(chunk.get(), web::kBodyChunk - parser.get().body().size);
      if (ec) break;
    }
    if (ec) {
      r.head_read = true;
      r.next = std::move(req);
      // A client that stops inside the body gets no answer; anything else ends the body in
      // error (Exchange::failed), and the connection after its answer.
      if (ec != http::error::partial_message) {
        r.stop = Stop::Refused;
        r.framing = parser.framing();
        r.ec = ec;
        r.error_at = wire.offset(buffer);
      }
      return r;
    }
    req.end = wire.offset(buffer);
    // Exchange::start, and Exchange::finish for a body read to its end.
    req.keep_alive = parser.get().keep_alive() && !parser.close_after();
    r.requests.push_back(std::move(req));
    if (!r.requests.back().keep_alive) {
      r.stop = Stop::Closed;
      return r;
    }
  }
  return r;
}

// --- llhttp ------------------------------------------------------------------------------------

struct LlhttpState {
  Reading reading;
  Request current;
  bool headers_done = false;
  std::string name;
  std::vector<std::string> pieces;      // of a value, one per line of an obs-fold
  std::string extension;                // the name or value being read
  const char* extension_end = nullptr;  // where the line's last name or value ended
  // Where llhttp paused: after a head, after the last chunk's line, after a request.
  enum class Pause { Request, Head, LastChunk } paused = Pause::Request;
  const char* input = nullptr;
};

LlhttpState& state_of(llhttp_t* p) {
  return *static_cast<LlhttpState*>(p->data);
}

// A value as our reader keeps it: without the whitespace around it, an obs-fold replaced by one
// space (RFC 9112, section 5.2) with the whitespace around the fold.
std::string joined_value(const std::vector<std::string>& pieces) {
  std::string value;
  for (const std::string& piece : pieces) {
    std::string_view s = piece;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (s.empty()) continue;
    if (!value.empty()) value.push_back(' ');
    value.append(s);
  }
  return value;
}

int on_message_begin(llhttp_t* p) {
  LlhttpState& s = state_of(p);
  s.current = Request{};
  s.headers_done = false;
  s.name.clear();
  s.pieces.clear();
  return 0;
}

int on_method(llhttp_t* p, const char* at, std::size_t n) {
  LlhttpState& s = state_of(p);
  if (s.current.method.empty()) s.current.begin = static_cast<std::size_t>(at - s.input);
  s.current.method.append(at, n);
  return 0;
}

int on_url(llhttp_t* p, const char* at, std::size_t n) {
  state_of(p).current.target.append(at, n);
  return 0;
}

int on_version(llhttp_t* p, const char* /*at*/, std::size_t /*n*/) {
  state_of(p).current.has_version = true;
  return 0;
}

int on_header_field(llhttp_t* p, const char* at, std::size_t n) {
  state_of(p).name.append(at, n);
  return 0;
}

int on_header_value(llhttp_t* p, const char* at, std::size_t n) {
  // Each call brings a line of the value: the bytes reach llhttp at once between its pauses.
  state_of(p).pieces.emplace_back(at, n);
  return 0;
}

int on_header_value_complete(llhttp_t* p) {
  LlhttpState& s = state_of(p);
  if (s.name.empty()) s.current.empty_field_name = true;
  // Trailer fields are dropped, as ours drops them.
  if (!s.headers_done) s.current.fields.emplace_back(s.name, joined_value(s.pieces));
  s.name.clear();
  s.pieces.clear();
  return 0;
}

int on_headers_complete(llhttp_t* p) {
  LlhttpState& s = state_of(p);
  s.headers_done = true;
  s.current.version = 10U * p->http_major + p->http_minor;
  s.current.head_keep_alive = llhttp_should_keep_alive(p) != 0;
  // Paused, so that the offset where the head ended is known.
  s.paused = LlhttpState::Pause::Head;
  return HPE_PAUSED;
}

// A quoted value comes with its quotes.
int on_chunk_extension_part(llhttp_t* p, const char* at, std::size_t n) {
  LlhttpState& s = state_of(p);
  // Between a name and its value stands "=", between a value and the next name ";": llhttp
  // reads "a=1;;b" as a=1 and b, where the RFC has an empty name.
  if (s.extension.empty() && s.extension_end != nullptr) {
    const std::string_view gap(s.extension_end, static_cast<std::size_t>(at - s.extension_end));
    if (gap != ";" && gap != "=") s.current.odd_extension = true;
  }
  s.extension.append(at, n);
  s.extension_end = at + n;
  return 0;
}

int on_chunk_extension_part_complete(llhttp_t* p) {
  LlhttpState& s = state_of(p);
  const bool control = std::any_of(s.extension.begin(), s.extension.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
  });
  // A quoted string after a token's bytes ("a=b\"c\"") is neither a token nor a quoted string.
  const bool quote_inside = !s.extension.empty() && s.extension.front() != '"' &&
                            s.extension.find('"') != std::string::npos;
  if (s.extension.empty() || control || quote_inside) s.current.odd_extension = true;
  s.extension.clear();
  return 0;
}

int on_chunk_header(llhttp_t* p) {
  state_of(p).extension_end = nullptr;
  if (p->content_length != 0) return 0;
  // Paused at the last chunk, so that the offset where the trailer begins is known.
  state_of(p).paused = LlhttpState::Pause::LastChunk;
  return HPE_PAUSED;
}

int on_body(llhttp_t* p, const char* at, std::size_t n) {
  state_of(p).current.body.append(at, n);
  return 0;
}

int on_message_complete(llhttp_t* p) {
  LlhttpState& s = state_of(p);
  s.current.keep_alive = llhttp_should_keep_alive(p) != 0;
  s.current.upgrade = p->upgrade != 0;
  s.reading.requests.push_back(std::move(s.current));
  s.current = Request{};
  s.headers_done = false;
  // Paused, so that the offset where the request ended is known.
  return HPE_PAUSED;
}

const llhttp_settings_t& settings() {
  static const llhttp_settings_t table = [] {
    llhttp_settings_t t;
    llhttp_settings_init(&t);
    t.on_message_begin = on_message_begin;
    t.on_method = on_method;
    t.on_url = on_url;
    t.on_version = on_version;
    t.on_header_field = on_header_field;
    t.on_header_value = on_header_value;
    t.on_header_value_complete = on_header_value_complete;
    t.on_headers_complete = on_headers_complete;
    t.on_chunk_extension_name = on_chunk_extension_part;
    t.on_chunk_extension_name_complete = on_chunk_extension_part_complete;
    t.on_chunk_extension_value = on_chunk_extension_part;
    t.on_chunk_extension_value_complete = on_chunk_extension_part_complete;
    t.on_chunk_header = on_chunk_header;
    t.on_body = on_body;
    t.on_message_complete = on_message_complete;
    return t;
  }();
  return table;
}

Reading read_llhttp(std::string_view input) {
  LlhttpState s;
  s.input = input.data();
  llhttp_t parser;
  llhttp_init(&parser, HTTP_REQUEST, &settings());
  parser.data = &s;
  const char* at = input.data();
  const char* const end = input.data() + input.size();
  llhttp_errno_t error = HPE_OK;
  for (;;) {
    error = llhttp_execute(&parser, at, static_cast<std::size_t>(end - at));
    if (error != HPE_PAUSED) break;
    at = llhttp_get_error_pos(&parser);
    const auto offset = static_cast<std::size_t>(at - input.data());
    if (s.paused == LlhttpState::Pause::Head) {
      s.current.head_end = offset;
    } else if (s.paused == LlhttpState::Pause::LastChunk) {
      s.current.trailer_begin = offset;
    } else {
      s.reading.requests.back().end = offset;
      if (s.reading.requests.size() >= kMaxRequests) return std::move(s.reading);
    }
    s.paused = LlhttpState::Pause::Request;
    llhttp_resume(&parser);
  }
  if (error == HPE_OK) error = llhttp_finish(&parser);
  Reading& r = s.reading;
  r.next = std::move(s.current);
  if (!r.requests.empty() && !r.requests.back().keep_alive) {
    r.stop = Stop::Closed;
  } else if (error == HPE_PAUSED_UPGRADE || error == HPE_PAUSED_H2_UPGRADE) {
    r.stop = Stop::Upgraded;
  } else if (error == HPE_OK || error == HPE_INVALID_EOF_STATE) {
    r.stop = Stop::Ended;
  } else {
    r.stop = Stop::Refused;
    r.error = error;
    r.reason = std::string(llhttp_errno_name(error)) + " " + llhttp_get_error_reason(&parser);
    const char* pos = llhttp_get_error_pos(&parser);
    r.error_at = pos == nullptr ? 0 : static_cast<std::size_t>(pos - input.data());
    // A request's codings are judged once its head has been read, where its body would begin.
    r.in_head = !s.headers_done ||
                (error == HPE_INVALID_TRANSFER_ENCODING && r.error_at == r.next.head_end);
  }
  r.head_read = s.headers_done && !r.in_head;
  return std::move(s.reading);
}

// --- comparing ---------------------------------------------------------------------------------

bool llhttp_knows(std::string_view method) {
  static constexpr std::string_view kMethods[] = {
// llhttp gives its methods only as an X-macro table.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define DR_METHOD_NAME(num, name, string) #string,
      HTTP_METHOD_MAP(DR_METHOD_NAME)
#undef DR_METHOD_NAME
  };
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

// Fields as Beast's container keeps them: a field goes after the last one of the same name, if
// any (RFC 9110, section 5.3: the order of fields of different names carries no meaning).
Fields as_beast_keeps(const Fields& fields) {
  Fields kept;
  for (const auto& field : fields) {
    auto after = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (iequals(it->first, field.first)) after = it + 1;
    }
    kept.insert(after, field);
  }
  return kept;
}

std::string show(const Request& r) {
  std::string s = r.method + " " + r.target + " " + std::to_string(r.version) + "\n";
  for (const auto& [name, value] : r.fields) s.append(name).append(": ").append(value) += '\n';
  s += "body " + std::to_string(r.body.size()) + " [" + r.body.substr(0, 200) + "] ends at " +
       std::to_string(r.end);
  return s;
}

// The same head: method, target, version, fields.
bool same_head(const Request& ours, const Request& theirs) {
  return ours.method == theirs.method && ours.target == theirs.target &&
         ours.version == theirs.version && ours.fields == as_beast_keeps(theirs.fields);
}

// The request as ours read it, written plainly: single spaces, CRLF line ends, one value per
// field without whitespace around it, the one length or "chunked", and the body as one chunk.
// plain is what a reader of those bytes must read.
std::string plainly(const Request& ours, Request& plain) {
  plain = ours;
  plain.fields.clear();
  std::string out = ours.method + " " + ours.target + " HTTP/" + std::to_string(ours.version / 10) +
                    "." + std::to_string(ours.version % 10) + "\r\n";
  bool length_written = false;
  bool coding_written = false;
  for (const auto& [name, value] : ours.fields) {
    std::string written = value;
    if (iequals(name, "Content-Length")) {
      if (length_written) continue;
      length_written = true;
      written = std::to_string(ours.body.size());
    } else if (iequals(name, "Transfer-Encoding")) {
      // Ours reads a request only with "chunked" as its one coding, over all the lines.
      if (coding_written) continue;
      coding_written = true;
      written = "chunked";
    }
    out.append(name).append(": ").append(written) += "\r\n";
    plain.fields.emplace_back(name, written);
  }
  out += "\r\n";
  if (ours.chunked) {
    if (!ours.body.empty()) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", ours.body.size());
      out += size + ours.body + "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += ours.body;
  }
  plain.end = out.size();
  return out;
}

// Whether llhttp reads the request written plainly as ours read it: then what it refused in the
// bytes as sent was only the way they were written.
bool llhttp_reads_plainly(const Request& ours, bool body_read) {
  Request plain;
  const Reading theirs = read_llhttp(plainly(ours, plain));
  // llhttp reads no body of a CONNECT.
  if (!body_read || ours.method == "CONNECT") {
    return theirs.requests.empty() ? theirs.head_read && same_head(plain, theirs.next)
                                   : same_head(plain, theirs.requests.front());
  }
  return theirs.requests.size() == 1 && same_head(plain, theirs.requests.front()) &&
         theirs.requests.front().body == plain.body && theirs.requests.front().end == plain.end;
}

// The bytes of a request as llhttp saw them: from its first byte to where it ended or stopped.
std::string_view request_bytes(std::string_view input, std::size_t begin, std::size_t end) {
  begin = std::min(begin, input.size());
  return input.substr(begin, std::max(begin, std::min(end, input.size())) - begin);
}

bool has_bare_lf(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return true;
  }
  return false;
}

// llhttp ends a head, or a trailer, at a bare LF where ours waits for a CRLF (RFC 9112, section
// 2.2: a recipient "MAY" take a bare LF for a line end).
bool bare_lf_in_head(std::string_view input, const Request& theirs) {
  return has_bare_lf(request_bytes(input, theirs.begin, theirs.head_end));
}
bool bare_lf_in_trailer(std::string_view input, const Request& theirs) {
  return theirs.trailer_begin != 0 &&
         has_bare_lf(request_bytes(input, theirs.trailer_begin,
                                   theirs.end != 0 ? theirs.end : input.size()));
}

// The empty lines before a request line as llhttp skips them: any CR and LF, where ours skips
// only CRLF and LF (RFC 9112, section 2.2: at least one empty line "SHOULD" be ignored).
bool has_lone_cr_before(std::string_view input, std::size_t gap_begin, std::size_t request_begin) {
  const std::string_view gap = request_bytes(input, gap_begin, request_begin);
  for (std::size_t i = 0; i < gap.size(); ++i) {
    if (gap[i] == '\r' && (i + 1 == gap.size() || gap[i + 1] != '\n')) return true;
  }
  return false;
}

// The request line of a request llhttp read: several spaces between its words, which llhttp
// reads as one (RFC 9112, section 3: a recipient "MAY" parse on whitespace), and ours refuses.
bool has_loose_request_line(std::string_view request) {
  const std::string_view line = request.substr(0, request.find('\n'));
  return line.find("  ") != std::string_view::npos;
}

bool is_tchar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A list of tokens (RFC 9110, section 5.6.1), empty elements allowed.
bool is_token_list(std::string_view list) {
  for (char c : list) {
    if (!is_tchar(c) && c != ',' && c != ' ' && c != '\t') return false;
  }
  for (std::size_t at = 0; at < list.size();) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view element = list.substr(at, comma - at);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) {
      element.remove_prefix(1);
    }
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) {
      element.remove_suffix(1);
    }
    if (element.find_first_of(" \t") != std::string_view::npos) return false;
    at = comma + 1;
  }
  return true;
}

// Whether a field of the bytes (fields' lines, an obs-fold joined as Beast joins it) is a
// Connection whose value is not a list of tokens.
bool has_connection_line_not_tokens(std::string_view bytes) {
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t eol = bytes.find('\n', at);
    if (eol == std::string_view::npos) eol = bytes.size();
    std::string_view line = bytes.substr(at, eol - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!fields.empty() && (line.starts_with(' ') || line.starts_with('\t'))) {
      fields.back().append(" ").append(line);
    } else {
      fields.emplace_back(line);
    }
    at = eol + 1;
  }
  return std::any_of(fields.begin(), fields.end(), [](std::string_view field) {
    const std::size_t colon = field.find(':');
    return colon != std::string_view::npos &&
           (iequals(field.substr(0, colon), "Connection") ||
            iequals(field.substr(0, colon), "Proxy-Connection")) &&
           !is_token_list(field.substr(colon + 1));
  });
}

// How many lines of the field a request has.
std::size_t lines_of(const Request& r, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(
      r.fields.begin(), r.fields.end(), [&](const auto& f) { return iequals(f.first, name); }));
}

bool any_field(const Request& r, std::string_view name, bool (*holds)(std::string_view value)) {
  return std::any_of(r.fields.begin(), r.fields.end(), [&](const auto& field) {
    return iequals(field.first, name) && holds(field.second);
  });
}

// Ours refuses a request llhttp reads: one of the server's own rules, or a choice the RFC
// leaves to the recipient, or llhttp reading what the RFCs do not allow, else a finding.
void expect_deliberate_refusal(const Reading& ours, const Request& theirs, std::string_view input,
                               std::size_t from) {
  using web::Framing;
  if (ours.ec == http::error::header_limit || ours.framing == Framing::FieldTooLong ||
      ours.framing == Framing::ChunkLineTooLong || ours.framing == Framing::TrailerTooLarge) {
    return trace("ours: a limit llhttp does not have", ours.ec.message());
  }
  if (ours.framing == Framing::BadHost) return trace("ours: the Host rule of HTTP/1.1");
  // llhttp hands whatever follows a CONNECT's head to a tunnel, whatever its framing fields say;
  // ours reads them as for any request (RFC 9112, section 6.3).
  if (theirs.method == "CONNECT") return trace("llhttp: a CONNECT's framing", ours.ec.message());
  // Nor does it judge the codings of an upgrade without a body: a Transfer-Encoding without a
  // final "chunked" is a request's to refuse (RFC 9112, section 6.3), and this server upgrades
  // nothing.
  if (theirs.upgrade && ours.in_head && ours.ec == http::error::bad_transfer_encoding) {
    return trace("llhttp: an upgrade's codings", ours.ec.message());
  }
  // Beast refuses a Content-Length or a Transfer-Encoding in a chunked body's trailer, where
  // no sender may put a field of the message's framing (RFC 9110, section 6.5.1).
  if (!ours.in_head && (ours.ec == http::error::bad_content_length ||
                        ours.ec == http::error::bad_transfer_encoding)) {
    return trace("ours: a framing field in a trailer", ours.ec.message());
  }
  if (ours.framing == Framing::UnknownCoding) return trace("ours: a coding not implemented (501)");
  // Ours frames a body by one final "chunked" and nothing else; whatever else llhttp makes of a
  // list of codings (it lets "chunked" come twice over two lines, and stops reading a list at
  // some bytes), refusing it cannot make two readings of one body.
  if (ours.framing == Framing::BadCoding) return trace("ours: codings without one final chunked");
  // Beast refuses any Transfer-Encoding line after one that it read as ending in "chunked",
  // even an empty one, which adds no coding (RFC 9110, section 5.6.1); its other codings would
  // not be the server's anyway.
  if (ours.ec == http::error::bad_transfer_encoding && ours.framing == Framing::Sound &&
      lines_of(theirs, "Transfer-Encoding") > 1) {
    return trace("ours: a Transfer-Encoding line after a chunked one");
  }
  // Beast reads HTTP/1.0 and HTTP/1.1 only; llhttp reads 0.9 and 2.0 in this syntax too, which a
  // server of HTTP/1.1 may refuse (RFC 9110, section 6.2).
  if (ours.ec == http::error::bad_version && theirs.version != 10 && theirs.version != 11) {
    return trace("ours: a version other than 1.0 and 1.1", std::to_string(theirs.version));
  }
  const std::string_view bytes =
      request_bytes(input, theirs.begin, theirs.end != 0 ? theirs.end : input.size());
  if (has_lone_cr_before(input, from, theirs.begin)) return trace("llhttp: lone CR before", bytes);
  if (!theirs.has_version) return trace("llhttp: a request line without a version", bytes);
  if (ours.in_head ? bare_lf_in_head(input, theirs) : bare_lf_in_trailer(input, theirs)) {
    return trace("llhttp: bare LF line ends", bytes);
  }
  // A chunk extension's name is a token, and so is its value unless quoted, with no control
  // byte in the quotes (RFC 9112, section 7.1.1); llhttp reads "1;;", "1;=", "1;a=", a DEL
  // between quotes and "1;a=b\"c\"".
  if (ours.ec == http::error::bad_chunk_extension && theirs.odd_extension) {
    return trace("llhttp: a chunk extension neither token nor quoted string", bytes);
  }
  // llhttp stops reading a list of codings at a byte outside a token, and misses a "chunked"
  // after it; a list that is not one of tokens cannot frame a body.
  if (ours.framing == Framing::BadCoding &&
      any_field(theirs, "Transfer-Encoding",
                [](std::string_view v) { return !is_token_list(v); })) {
    return trace("llhttp: codings after a byte outside a token", bytes);
  }
  if (ours.in_head && has_loose_request_line(bytes)) {
    return trace("llhttp: several spaces in the request line", bytes);
  }
  // A field name is a token, never empty (RFC 9110, section 5.1); llhttp reads ": value".
  if (ours.ec == http::error::bad_field && theirs.empty_field_name) {
    return trace("llhttp: an empty field name", bytes);
  }
  // An empty Transfer-Encoding is one without a final "chunked": the server must answer 400
  // (RFC 9112, section 6.3); llhttp ignores it.
  if (ours.ec == http::error::bad_transfer_encoding &&
      any_field(theirs, "Transfer-Encoding", [](std::string_view v) { return v.empty(); })) {
    return trace("llhttp: an empty Transfer-Encoding", bytes);
  }
  // Beast refuses a Connection that is not a list of tokens (RFC 9110, section 7.6.1): which
  // options it names cannot be known.
  if (ours.ec == http::error::bad_value && ours.framing == Framing::Sound &&
      (any_field(theirs, "Connection", [](std::string_view v) { return !is_token_list(v); }) ||
       any_field(theirs, "Proxy-Connection",
                 [](std::string_view v) { return !is_token_list(v); }))) {
    return trace("ours: a Connection that is not a list of tokens", bytes);
  }
  // Beast judges a Connection in a trailer as in a head.
  if (ours.ec == http::error::bad_value && !ours.in_head &&
      has_connection_line_not_tokens(request_bytes(input, theirs.head_end, theirs.end))) {
    return trace("ours: a Connection in a trailer that is not a list of tokens", bytes);
  }
  fail("ours refuses a request that llhttp reads",
       ours.ec.message() + " / " + show(theirs) + "\n" + std::string(input));
}

// llhttp refuses a request ours reads: llhttp's own rule (methods, versions, targets), or syntax
// llhttp is stricter about than the RFCs, else a finding.
void expect_llhttp_strictness(const Reading& theirs, const Request& ours, bool body_read,
                              std::string_view input) {
  if (!llhttp_knows(ours.method)) return trace("llhttp: a method it does not know", ours.method);
  if (theirs.error == HPE_INVALID_URL) {
    // The target's form is judged by our target reader (request_path's target), not here.
    return trace("llhttp: target characters", ours.target);
  }
  if (llhttp_reads_plainly(ours, body_read)) return trace(theirs.reason.c_str(), input);
  fail("llhttp refuses a request that ours reads", theirs.reason + " at " +
                                                       std::to_string(theirs.error_at) + " / " +
                                                       show(ours) + "\n" + std::string(input));
}

// Whether the connection may go on after a request, by its Connection lines, all of them
// (RFC 9112, section 9.3 and 9.6): never after "close"; for HTTP/1.0 only after "keep-alive".
bool persists(const Request& r) {
  bool close = false;
  bool keep_alive = false;
  for (const auto& [name, value] : r.fields) {
    if (!iequals(name, "Connection")) continue;
    std::string_view list = value;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view option = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      while (!option.empty() && (option.front() == ' ' || option.front() == '\t')) {
        option.remove_prefix(1);
      }
      while (!option.empty() && (option.back() == ' ' || option.back() == '\t')) {
        option.remove_suffix(1);
      }
      close = close || iequals(option, "close");
      keep_alive = keep_alive || iequals(option, "keep-alive");
    }
  }
  return !close && (r.version >= 11 || keep_alive);
}

void compare_request(const Request& ours, const Request& theirs, std::string_view input) {
  if (!same_head(ours, theirs)) {
    fail("the two read different heads",
         show(ours) + "\n---\n" + show(theirs) + "\n---\n" + std::string(input));
  }
  // llhttp reads no body of a CONNECT: the bytes after its head are the tunnel's.
  if (ours.method == "CONNECT") return;
  expect(ours.body == theirs.body, "the two read different bodies",
         show(ours) + "\n---\n" + show(theirs) + "\n---\n" + std::string(input));
  expect(ours.end == theirs.end, "the two see the next request begin at different offsets",
         show(ours) + "\n---\n" + show(theirs) + "\n---\n" + std::string(input));
}

void compare(const Reading& ours, const Reading& theirs, std::string_view input) {
  const std::size_t both = std::min(ours.requests.size(), theirs.requests.size());
  std::size_t from = 0;  // where the request being compared may begin
  for (std::size_t i = 0; i < both; ++i) {
    const Request& o = ours.requests[i];
    const Request& t = theirs.requests[i];
    if (!llhttp_knows(o.method)) return trace("llhttp: a method it does not know", o.method);
    compare_request(o, t, input);
    if (o.method == "CONNECT" || t.upgrade) return trace("llhttp: CONNECT or an upgrade");
    if (o.keep_alive && !t.keep_alive) {
      if (t.head_keep_alive) return trace("llhttp: Connection: close in a trailer");
      // llhttp misses an option before a tab ("keep-alive\t,").
      if (persists(t)) return trace("llhttp: a Connection option before whitespace");
      fail("ours reads on after a request llhttp ends the connection with",
           show(o) + "\n" + std::string(input));
    }
    if (!o.keep_alive) return;
    from = o.end;
  }
  if (both == kMaxRequests) return;
  // Ours read one more request than llhttp.
  if (ours.requests.size() > both) {
    const Request& o = ours.requests[both];
    if (!llhttp_knows(o.method)) return trace("llhttp: a method it does not know", o.method);
    if (theirs.stop == Stop::Refused) return expect_llhttp_strictness(theirs, o, true, input);
    fail("ours completes a request whose end llhttp waits for",
         show(o) + "\n" + describe(theirs) + "\n" + std::string(input));
  }
  // llhttp read one more request than ours.
  if (theirs.requests.size() > both) {
    const Request& t = theirs.requests[both];
    if (ours.stop == Stop::Refused) return expect_deliberate_refusal(ours, t, input, from);
    if (ours.head_read && !llhttp_knows(ours.next.method)) return;
    if (t.method == "CONNECT") return trace("llhttp: a CONNECT's body");
    if (ours.head_read ? bare_lf_in_trailer(input, t) : bare_lf_in_head(input, t)) {
      return trace("llhttp: bare LF line ends; ours waits for CRLF");
    }
    fail("llhttp completes a request whose end ours waits for",
         show(t) + "\n" + describe(ours) + "\n" + std::string(input));
  }
  // Neither read request number `both`: where one read its head, the other must not refuse it.
  if (theirs.stop == Stop::Refused && theirs.in_head && ours.head_read) {
    return expect_llhttp_strictness(theirs, ours.next, false, input);
  }
  // (Ours refusing a head whose body llhttp refuses leaves nothing to compare.)
  if (ours.stop == Stop::Refused && ours.in_head && theirs.head_read &&
      theirs.stop != Stop::Refused) {
    return expect_deliberate_refusal(ours, theirs.next, input, from);
  }
}

// A head the bytes never finish: Beast judges a start line or a field as soon as it has it whole,
// or waits for the head's end once a read left it incomplete, so such a head is refused or left
// unanswered as the pieces fell; either way nothing of it is read.
bool unfinished_head(const Reading& r) {
  return (r.stop == Stop::Refused && r.in_head) || (r.stop == Stop::Ended && !r.head_read);
}

// Our reader reads the same however the bytes arrive.
void compare_ours(const Reading& whole, const Reading& pieces, std::string_view input) {
  expect(whole.requests.size() == pieces.requests.size() &&
             (whole.stop == pieces.stop || (unfinished_head(whole) && unfinished_head(pieces))),
         "ours reads differently in pieces", describe(whole) + " / " + describe(pieces));
  for (std::size_t i = 0; i < whole.requests.size(); ++i) {
    const Request& a = whole.requests[i];
    const Request& b = pieces.requests[i];
    expect(same_head(a, b) && a.body == b.body && a.end == b.end && a.keep_alive == b.keep_alive,
           "ours reads a request differently in pieces", show(a) + "\n---\n" + show(b));
  }
  (void)input;
}

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const fuzz::Reading ours = fuzz::read_ours(input, fuzz::kMaxHeadRead);
  // Pieces of 1 to 32 bytes, as the input's length chooses.
  const fuzz::Reading in_pieces = fuzz::read_ours(input, 1 + size % 32);
  fuzz::compare_ours(ours, in_pieces, input);
  const fuzz::Reading theirs = fuzz::read_llhttp(input);
  if (fuzz::tracing()) {
    std::fprintf(stderr, "ours: %s; llhttp: %s\n", fuzz::describe(ours).c_str(),
                 fuzz::describe(theirs).c_str());
  }
  fuzz::compare(ours, theirs, input);
  return 0;
}
