// The INI settings reader: the whole input as the text of a settings file whose includes are
// found among the fixtures (fuzz/fixtures/ini), plus the integer and path rules it uses.
//
// Properties: a failed parse says why and leaves what was read before untouched; keys read the
// same in any letter case and with or without the section `default`; integers read as
// std::from_chars reads them; cleaned paths are already clean.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "framework/config/ini.hpp"

namespace {

using framework::config::Ini;
using fuzz::expect;

namespace config = framework::config;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Include lines reach the file system. An input is fuzzed only when no line that could be one
// (a line without "=") can leave the fixtures: no "..", and every "/" inside a name (after a
// letter, digit or one of "_.-"), so that nothing like /dev/zero or a FIFO elsewhere is opened.
bool stays_in_fixtures(std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    if (line.find('=') != std::string_view::npos) continue;
    const std::string l = lower(line);
    if (l.find("..") != std::string::npos) return false;
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i] != '/') continue;
      if (i == 0) return false;
      const char before = l[i - 1];
      const bool inside = (before >= 'a' && before <= 'z') || (before >= '0' && before <= '9') ||
                          before == '_' || before == '.' || before == '-';
      if (!inside) return false;
    }
  }
  return true;
}

void check_integer(std::string_view text) {
  const config::IniInteger got = config::parse_integer(text);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    expect(!got.valid && got.value == 0, "anything but a sign and digits is not valid, 0", text);
    return;
  }
  // from_chars takes "-" but no "+": it reads the number with the sign it stands for.
  const std::string number = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    expect(!got.valid, "an out-of-range integer is not valid", text);
    expect(got.value == (negative ? INT64_MIN : INT64_MAX),
           "an out-of-range integer gives the nearest limit", text);
    return;
  }
  expect(ec == std::errc() && end == number.data() + number.size(), "from_chars reads digits");
  expect(got.valid && got.value == value, "an integer reads as from_chars reads it", text);
}

void check_path(std::string_view path) {
  const std::string clean = config::clean_path(path);
  expect(!clean.empty(), "a cleaned path is never empty", path);
  expect(config::clean_path(clean) == clean, "a cleaned path is clean", path);
  expect(clean.find("//") == std::string::npos, "a cleaned path has no repeated slash", clean);
  expect(clean == "/" || !clean.ends_with('/'), "a cleaned path has no final slash", clean);
  expect(clean.starts_with('/') == path.starts_with('/'), "cleaning keeps a path rooted or not",
         path);
  const std::string dir = config::dir_of(path);
  expect(config::clean_path(dir) == dir, "a directory is clean", path);
  // The directory of a file and its last name lead back to the file.
  const size_t slash = clean.rfind('/');
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(clean)
                                    : std::string_view(clean).substr(slash + 1);
  if (!last.empty() && last != ".." && last != ".") {
    expect(config::join_path(config::dir_of(clean), last) == clean,
           "the directory and the last name join to the path", clean);
  }
}

void check_settings(std::string_view text) {
  Ini ini;
  const framework::Status before = ini.parse_text("[fuzz]\nmarker = kept\n", DR_FUZZ_INI_FIXTURES);
  expect(before.ok(), "the marker file parses");

  const framework::Status r = ini.parse_text(text, DR_FUZZ_INI_FIXTURES);
  if (!r.ok()) {
    expect(!r.message().empty(), "a failed parse says why", text);
    expect(ini.text("fuzz::marker") == "kept", "a failed parse leaves the reader unchanged", text);
    return;
  }
  expect(r.message().empty(), "a parse that succeeds has no error", r.message());

  // Every key named in the input reads the same whatever its case, and a key of the section
  // `default` also under that section's name.
  for (std::string_view line : lines_of(text)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key.empty()) continue;
    const std::string value = ini.text(key);
    expect(ini.text(upper(key)) == value && ini.text(lower(key)) == value,
           "keys are case-insensitive", key);
    if (key.find("::") == std::string_view::npos) {
      expect(ini.text("default::" + std::string(key)) == value,
             "a key without a section is in `default`", key);
    }
    const config::IniInteger n = ini.integer(key);
    const config::IniInteger direct = config::parse_integer(value);
    expect(n.valid == direct.valid && n.value == direct.value,
           "an integer setting reads as its text", key);
  }

  // Parsing is repeatable: a fresh reader gets the same result.
  Ini again;
  expect(again.parse_text(text, DR_FUZZ_INI_FIXTURES).ok(), "a parse that succeeded succeeds again",
         text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_integer(text);
  for (std::string_view line : lines_of(text)) {
    check_integer(line);
    check_path(line);
  }
  if (stays_in_fixtures(text)) check_settings(text);
  return 0;
}
