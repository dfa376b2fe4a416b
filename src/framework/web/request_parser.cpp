#include "framework/web/request_parser.hpp"

#include <algorithm>
#include <limits>

#include "framework/ascii.hpp"

namespace framework::web {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A chunk-size line's size is all zeros: the last chunk, after which the trailer comes.
bool is_last_chunk(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && is_hex(line[digits])) {
    if (line[digits] != '0') return false;
    ++digits;
  }
  return digits != 0;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated list holds the element, in any case.
bool lists(std::string_view list, std::string_view element) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (iequals(trim_ows(list.substr(0, comma)), element)) return true;
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return false;
}

}  // namespace

RequestParser::RequestParser() {
  header_limit(kHeaderLimit);
  // Boost 1.74 compares an unset limit as smaller than any length, so "no limit" is the
  // largest one.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::refuse(Framing why, http::error error, beast::error_code& ec) {
  framing_ = why;
  ec = error;
}

void RequestParser::on_field_impl(http::field name, std::string_view name_string,
                                  std::string_view value, beast::error_code& ec) {
  // Beast's container throws std::length_error for these, from inside whatever read is
  // parsing; the head limit's error ends the read like any other malformed head instead.
  if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    field_too_long_ = true;
    return refuse(Framing::FieldTooLong, http::error::header_limit, ec);
  }
  // Name, ": ", value and the line end.
  head_bytes_ += name_string.size() + value.size() + 4;
  if (is_header_done()) {
    // A trailer field: counted against the head's limit, then dropped, so that no cookie,
    // token, type or length can arrive after the head that was judged.
    if (head_bytes_ > kHeaderLimit) refuse(Framing::TrailerTooLarge, http::error::header_limit, ec);
    return;
  }
  get().insert(name, name_string, value);
}

void RequestParser::on_header_impl(beast::error_code& ec) {
  ec = {};
  const auto& req = get();
  if (req.version() >= 11 && req.count(http::field::host) != 1) {
    return refuse(Framing::BadHost, http::error::bad_value, ec);
  }
  // A "close" in any Connection line ends the connection after the answer (RFC 9112, section
  // 9.6); the message's keep_alive() reads only the first line.
  for (auto [it, end] = req.equal_range(http::field::connection); it != end; ++it) {
    if (lists(it->value(), "close")) close_after_ = true;
  }
  const auto codings = req.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return;
  // The codings of every Transfer-Encoding line, in order, as one list.
  std::size_t count = 0;
  std::size_t chunked_at = 0;
  std::size_t chunked_seen = 0;
  for (auto it = codings.first; it != codings.second; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view coding = trim_ows(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (coding.empty()) continue;
      ++count;
      if (iequals(coding, "chunked")) {
        ++chunked_seen;
        chunked_at = count;
      }
    }
  }
  // Without one final "chunked" the body's length cannot be known: the rest of the bytes could
  // be read as a request of their own.
  if (chunked_seen != 1 || chunked_at != count) {
    return refuse(Framing::BadCoding, http::error::bad_transfer_encoding, ec);
  }
  if (count != 1) return refuse(Framing::UnknownCoding, http::error::bad_transfer_encoding, ec);
  // HTTP/1.0 has no transfer codings: the framing may be read otherwise by whoever forwarded it.
  if (req.version() < 11) close_after_ = true;
}

void RequestParser::on_chunk_header_impl(std::uint64_t /*size*/, std::string_view extensions,
                                         beast::error_code& ec) {
  // The size's digits stand before the extensions, in the piece being parsed.
  const char* start = extensions.data();
  if (piece_begin_ != nullptr) {
    while (start > piece_begin_ && is_hex(start[-1])) --start;
  }
  const auto line = static_cast<std::size_t>(extensions.data() - start) + extensions.size() + 2;
  if (line > kChunkLineLimit) return refuse(Framing::ChunkLineTooLong, http::error::bad_chunk, ec);
  // Beast takes any byte inside a quoted value; a control byte has no place there (RFC 9112,
  // section 7.1.1), and a bare LF would end the line for a reader that takes it for a line end.
  const bool control = std::any_of(extensions.begin(), extensions.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
  });
  if (control) ec = http::error::bad_chunk_extension;
}

std::size_t RequestParser::put_checked(asio::const_buffer data, beast::error_code& ec) {
  piece_begin_ = static_cast<const char*>(data.data());
  // As many chunks as the piece and the body buffer hold, in one call: a body of tiny chunks
  // costs a parse of their lines, not a read step each.
  eager(true);
  const std::size_t used = put(data, ec);
  eager(false);
  piece_begin_ = nullptr;
  if (ec != http::error::need_more || !is_header_done() || is_done() || !chunked()) return used;
  // Beast waits for a whole chunk-size line, or a whole trailer, however long: bounded here.
  std::string_view rest(static_cast<const char*>(data.data()) + used, data.size() - used);
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);  // the end of the chunk before
  // The line ends where Beast ends it, at a CRLF: a bare LF ends nothing.
  const std::size_t cr = rest.find("\r\n");
  if (cr == std::string_view::npos) {
    if (rest.size() > kChunkLineLimit)
      refuse(Framing::ChunkLineTooLong, http::error::bad_chunk, ec);
    return used;
  }
  const std::size_t eol = cr + 1;
  if (eol + 1 > kChunkLineLimit) {
    refuse(Framing::ChunkLineTooLong, http::error::bad_chunk, ec);
  } else if (is_last_chunk(rest)) {
    if (head_bytes_ + rest.size() - eol > kHeaderLimit) {
      refuse(Framing::TrailerTooLarge, http::error::header_limit, ec);
    }
  } else {
    // The line is whole, yet Beast waits: its reader of a quoted extension value takes any byte,
    // CR and LF too, and runs past the line's end to wherever a quote comes, however far.
    ec = http::error::bad_chunk_extension;
  }
  return used;
}

std::size_t leading_empty_lines(std::string_view data) {
  std::size_t n = 0;
  for (;;) {
    if (data.substr(n, 2) == "\r\n") {
      n += 2;
    } else if (data.substr(n, 1) == "\n") {
      n += 1;
    } else {
      return n;
    }
  }
}

}  // namespace framework::web
