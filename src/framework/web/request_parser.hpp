// The server's request parser: Beast's, with the server's head limit, no body limit of its own
// (each kind of body is counted by its reader), a field too long for Beast's header container
// refused as an error instead of thrown, and framing as strict as the best-kept parsers:
//   - a Transfer-Encoding whose codings are not exactly one final "chunked" is refused (501 when
//     "chunked" comes last after codings this server does not implement, 400 otherwise), with or
//     without a Content-Length beside it; an HTTP/1.0 request that has one is read, then its
//     connection is closed;
//   - an HTTP/1.1 request needs exactly one Host;
//   - a "close" in any of its Connection lines closes the connection after the answer;
//   - a chunk-size line (size and extensions) is at most kChunkLineLimit bytes;
//   - trailer fields are counted against the head's limits and dropped: nothing of a request is
//     ever read from its trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/asio.hpp"

namespace framework::web {

// Cookies can be long; far beyond the usual 8 KiB.
inline constexpr std::uint32_t kHeaderLimit = 1 << 20;
// Beast keeps a field's name and value lengths (each plus two bytes) in 16 bits.
inline constexpr std::size_t kMaxFieldBytes = 65535 - 2;
// The longest chunk-size line of a chunked body: its size, extensions and line end.
inline constexpr std::size_t kChunkLineLimit = 4 << 10;

// Why a request's framing was refused, where Beast's own error does not tell.
enum class Framing {
  Sound,
  FieldTooLong,      // a head field longer than kMaxFieldBytes: 431
  UnknownCoding,     // codings before the final "chunked" that are not implemented: 501
  BadCoding,         // a Transfer-Encoding without exactly one final "chunked": 400
  BadHost,           // HTTP/1.1 without exactly one Host: 400
  ChunkLineTooLong,  // a chunk-size line longer than kChunkLineLimit: a malformed body
  TrailerTooLarge,   // the trailer over the head's limits: a malformed body
};

class RequestParser : public http::request_parser<http::buffer_body> {
 public:
  RequestParser();

  // Beast's put() with the limits on what a chunked body's lines may hold while they are
  // incomplete: call it for every piece of a body (the head may go through put() itself).
  std::size_t put_checked(asio::const_buffer data, beast::error_code& ec);

  Framing framing() const { return framing_; }
  // Whether parsing stopped at a field longer than kMaxFieldBytes: in the head (answered 431,
  // like a head over its limit) or in a chunked body's trailer (answered 400).
  bool field_too_long() const { return field_too_long_; }
  // The request is answered, then the connection is closed: its framing cannot be trusted for a
  // next request (an HTTP/1.0 request with a Transfer-Encoding), or it says "close" in a
  // Connection line after the first (which the message's keep_alive() does not read).
  bool close_after() const { return close_after_; }

 private:
  void on_field_impl(http::field name, std::string_view name_string, std::string_view value,
                     beast::error_code& ec) override;
  void on_header_impl(beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, std::string_view extensions,
                            beast::error_code& ec) override;
  void refuse(Framing why, http::error error, beast::error_code& ec);

  Framing framing_ = Framing::Sound;
  bool field_too_long_ = false;
  bool close_after_ = false;
  std::size_t head_bytes_ = 0;  // the head's fields and, after it, the trailer's
  // The piece put_checked() hands to Beast, so that a chunk header can be measured in it.
  const char* piece_begin_ = nullptr;
};

// How many bytes at the start of data are empty lines (CRLF, or a bare LF) before a request
// line: they are dropped, not answered.
std::size_t leading_empty_lines(std::string_view data);

}  // namespace framework::web
