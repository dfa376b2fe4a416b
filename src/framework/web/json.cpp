#include "framework/web/json.hpp"

#include <array>
#include <charconv>

#include "framework/web/utf8.hpp"

namespace framework::web {

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back()) out_.push_back(',');
  open_.back() = true;
  out_.push_back('\n');
  out_.append(2 * open_.size(), ' ');
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back(false);
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back(false);
}

void JsonWriter::end_object() {
  close_with('}');
}

void JsonWriter::end_array() {
  close_with(']');
}

// An empty object or array closes on its own line's end; one with elements on a line of its own.
void JsonWriter::close_with(char bracket) {
  const bool had_elements = open_.back();
  open_.pop_back();
  if (had_elements) {
    out_.push_back('\n');
    out_.append(2 * open_.size(), ' ');
  }
  out_.push_back(bracket);
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.append(": ");
  after_key_ = true;
}

void JsonWriter::str(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::integer(int64_t value) {
  before_value();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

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

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t at = 0;
  while (at < text.size()) {
    // A run of plain bytes in one piece.
    std::size_t end = at;
    while (end < text.size() && kPlain[static_cast<unsigned char>(text[end])]) ++end;
    if (end != at) {
      out.append(text.data() + at, end - at);
      at = end;
      continue;
    }
    const unsigned char b = static_cast<unsigned char>(text[at]);
    if (b >= 0x80) {
      const CodePoint cp = decode_utf8(text, at);
      if (!cp.valid) {
        out.append("\\ufffd");
      } else if (cp.value == 0x2028 || cp.value == 0x2029) {
        // Valid JSON, but they end lines in JavaScript sources that embed the answer.
        out.append(cp.value == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out.append(text.substr(at, cp.size));
      }
      at += cp.size;
      continue;
    }
    switch (b) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      // Escaped so that an answer shown inside an HTML page cannot open or close markup.
      case '<':
        out.append("\\u003c");
        break;
      case '>':
        out.append("\\u003e");
        break;
      case '&':
        out.append("\\u0026");
        break;
      default:
        if (b < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
    ++at;
  }
  out.push_back('"');
}

}  // namespace framework::web
