#include "framework/text/json_string.hpp"

#include <algorithm>
#include <array>

#include "framework/text/utf8.hpp"

namespace framework::text {

namespace {

// Bytes copied as they are: printable ASCII but for the quote, the backslash and the three
// characters of markup.
constexpr std::array<bool, 256> plain_bytes() {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) plain[b] = false;
  return plain;
}
constexpr std::array<bool, 256> kPlain = plain_bytes();

}  // namespace

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape of a byte below 0x80 that is not plain; empty for none.
std::string_view ascii_escape(unsigned char b, char (&scratch)[6]) {
  switch (b) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    // Escaped so that an answer shown inside an HTML page cannot open or close markup.
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      if (b < 0x20) {
        scratch[0] = '\\';
        scratch[1] = 'u';
        scratch[2] = '0';
        scratch[3] = '0';
        scratch[4] = kHex[b >> 4];
        scratch[5] = kHex[b & 0xF];
        return {scratch, 6};
      }
      return {};
  }
}

// The escape of the code point at text[at] (a byte of 0x80 or above): its own bytes, or an
// escape; cp gives its size.
std::string_view wide_escape(std::string_view text, std::size_t at, const CodePoint& cp) {
  if (!cp.valid) return "\\ufffd";
  // Valid JSON, but they end lines in JavaScript sources that embed the answer.
  if (cp.value == 0x2028) return "\\u2028";
  if (cp.value == 0x2029) return "\\u2029";
  return text.substr(at, cp.size);
}

}  // namespace

std::size_t append_json_string_part(std::string& out, std::string_view text, std::size_t at,
                                    std::size_t budget) {
  const std::size_t stop =
      budget > std::string::npos - out.size() ? std::string::npos : out.size() + budget;
  while (at < text.size() && out.size() < stop) {
    // A run of plain bytes in one piece, cut where the budget ends.
    std::size_t end = at;
    const std::size_t run_limit = at + std::min(text.size() - at, stop - out.size());
    while (end < run_limit && kPlain[static_cast<unsigned char>(text[end])]) ++end;
    if (end != at) {
      out.append(text.data() + at, end - at);
      at = end;
      continue;
    }
    const auto b = static_cast<unsigned char>(text[at]);
    if (b >= 0x80) {
      const CodePoint cp = decode_utf8(text, at);
      out.append(wide_escape(text, at, cp));
      at += cp.size;
      continue;
    }
    char scratch[6];
    const std::string_view escape = ascii_escape(b, scratch);
    if (escape.empty()) {
      out.push_back(static_cast<char>(b));
    } else {
      out.append(escape);
    }
    ++at;
  }
  return at;
}

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  append_json_string_part(out, text, 0, std::string::npos);
  out.push_back('"');
}

std::size_t json_string_size(std::string_view text) {
  std::size_t size = 2;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (kPlain[b]) {
      ++size;
      ++at;
    } else if (b >= 0x80) {
      const CodePoint cp = decode_utf8(text, at);
      size += wide_escape(text, at, cp).size();
      at += cp.size;
    } else {
      char scratch[6];
      const std::size_t n = ascii_escape(b, scratch).size();
      size += n == 0 ? 1 : n;
      ++at;
    }
  }
  return size;
}

}  // namespace framework::text
