#include "framework/web/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "framework/web/utf8.hpp"

namespace framework::web {

namespace {

// What goes before an element: the comma after the previous one, the line break, and two spaces
// per open container, taken from here in one piece while the nesting is not deeper.
constexpr std::size_t kIndentedLevels = 32;
constexpr std::array<char, 2 + 2 * kIndentedLevels> line_breaks() {
  std::array<char, 2 + 2 * kIndentedLevels> text{};
  text[0] = ',';
  text[1] = '\n';
  for (std::size_t i = 2; i < text.size(); ++i) text[i] = ' ';
  return text;
}
constexpr std::array<char, 2 + 2 * kIndentedLevels> kLineBreaks = line_breaks();

void break_line(std::string& out, bool comma, std::size_t levels) {
  if (levels <= kIndentedLevels) {
    const char* from = comma ? kLineBreaks.data() : kLineBreaks.data() + 1;
    out.append(from, static_cast<std::size_t>(kLineBreaks.data() + 2 + 2 * levels - from));
    return;
  }
  if (comma) out.push_back(',');
  out.push_back('\n');
  out.append(2 * levels, ' ');
}

// Bytes of a member name that needs no escaping: letters, digits and underscores, as every name
// the service writes is.
constexpr std::array<bool, 256> name_bytes() {
  std::array<bool, 256> plain{};
  for (int b = 0; b < 256; ++b) {
    plain[b] =
        (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
  }
  return plain;
}
constexpr std::array<bool, 256> kNameBytes = name_bytes();

bool plain_name(std::string_view name) {
  bool plain = true;
  for (const char c : name) plain &= kNameBytes[static_cast<unsigned char>(c)];
  return plain;
}

// A plain name this long or shorter goes out with its line break in one piece.
constexpr std::size_t kShortName = 48;

}  // namespace

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  break_line(out_, open_.back(), open_.size());
  open_.back() = true;
}

void JsonWriter::begin_object() {
  // Room for a list answer of a few dozen records at once, rather than growing step by step.
  if (out_.empty()) out_.reserve(4096);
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
  if (had_elements) break_line(out_, false, open_.size());
  out_.push_back(bracket);
}

void JsonWriter::key(std::string_view name) {
  const std::size_t levels = open_.size();
  if (!after_key_ && levels != 0 && levels <= kIndentedLevels && name.size() <= kShortName &&
      plain_name(name)) {
    // The usual member: the comma, line break, indentation, quoted name and ": " at once.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): filled below before it is read
    std::array<char, 2 + 2 * kIndentedLevels + kShortName + 4> text;
    const bool comma = open_.back();
    open_.back() = true;
    const char* from = comma ? kLineBreaks.data() : kLineBreaks.data() + 1;
    const auto lead = static_cast<std::size_t>(kLineBreaks.data() + 2 + 2 * levels - from);
    char* at = std::copy_n(from, lead, text.data());
    *at++ = '"';
    at = std::copy_n(name.data(), name.size(), at);
    at = std::copy_n("\": ", 3, at);
    out_.append(text.data(), static_cast<std::size_t>(at - text.data()));
    after_key_ = true;
    return;
  }
  before_value();
  if (plain_name(name)) {
    out_.push_back('"');
    out_.append(name);
    out_.append("\": ");
  } else {
    append_json_string(out_, name);
    out_.append(": ");
  }
  after_key_ = true;
}

void JsonWriter::str(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::integer(int64_t value) {
  before_value();
  char digits[24];
  auto* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::begin_str() {
  before_value();
  out_.push_back('"');
}

std::size_t JsonWriter::str_part(std::string_view text, std::size_t at, std::size_t budget) {
  return append_json_string_part(out_, text, at, budget);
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

}  // namespace framework::web
