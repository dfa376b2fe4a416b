#include "framework/web/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>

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

}  // namespace framework::web
