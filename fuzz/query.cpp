// The URL query and form parser (also used for URL-encoded bodies) and its unescaping.
//
// Properties: what a query gives, written back with every byte escaped, parses again to the same
// names and values without error; unescaping undoes escaping for any bytes, and never grows the
// text; a query with neither ";" nor "%" reports no error unless it holds more values than a
// request may have, and then parsing stops with its own error.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "check.hpp"
#include "framework/web/params.hpp"
#include "framework/web/query.hpp"

namespace {

using framework::web::kTooManyParameters;
using framework::web::Params;
using framework::web::parse_query;
using framework::web::url_unescape;
using fuzz::expect;

constexpr size_t kMostNamesChecked = 1000;

// Every byte but the unreserved ones as %XX, the hex digits alternating in case so that both
// are read; with plus_for_space a space is written "+".
std::string escape(std::string_view text, bool plus_for_space) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(b));
    } else if (b == ' ' && plus_for_space) {
      out.push_back('+');
    } else {
      const char* hex = i % 2 == 0 ? kUpper : kLower;
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    }
  }
  return out;
}

// The decoded names of the "&"-separated parts of a query, each once, in order of appearance.
std::vector<std::string> names_in(std::string_view query) {
  std::vector<std::string> names;
  // A set, so that a query of many names costs this check no more than it costs the parser.
  std::unordered_set<std::string> seen;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    std::string name;
    if (!url_unescape(part.substr(0, part.find('=')), true, name)) continue;
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

void check_unescape(std::string_view text) {
  for (const bool plus : {false, true}) {
    std::string back;
    expect(url_unescape(escape(text, plus), plus, back) && back == text,
           "unescaping undoes escaping", text);
    std::string decoded;
    if (url_unescape(text, plus, decoded)) {
      expect(decoded.size() <= text.size(), "unescaping never grows a text", text);
      if (text.find('%') == std::string_view::npos) {
        expect(decoded.size() == text.size(), "without escapes every byte stays one byte", text);
      }
    } else {
      expect(text.find('%') != std::string_view::npos, "only an escape can be invalid", text);
    }
  }
}

void check_query(std::string_view text) {
  Params params;
  const std::string error = parse_query(text, params).message();
  expect(params.overflowed() == (error == kTooManyParameters),
         "a query stops with its own error exactly when the values overflow", error);
  if (text.find_first_of(";%") == std::string_view::npos && !params.overflowed()) {
    expect(error.empty(), "a query without ';' or '%' has no error", text);
  }

  // What was parsed, written back in canonical form, reads the same. Parameters are looked up
  // one name at a time, so this is checked on queries of a modest number of names only: for
  // more, the lookups of the check would cost more than the parse it checks.
  const std::vector<std::string> names = names_in(text);
  if (names.size() > kMostNamesChecked) return;
  std::string canonical;
  size_t count = 0;
  for (const auto& name : names) {
    const std::vector<std::string>* values = params.find(name);
    if (values == nullptr) continue;
    expect(!values->empty(), "a name that is present has a value", name);
    for (const auto& value : *values) {
      canonical.append(escape(name, count % 2 == 0)).push_back('=');
      canonical.append(escape(value, count % 2 == 1)).push_back('&');
      ++count;
    }
  }
  Params again;
  expect(parse_query(canonical, again).ok(), "a canonical query has no error", canonical);
  for (const auto& name : names) {
    const std::vector<std::string>* first = params.find(name);
    const std::vector<std::string>* second = again.find(name);
    expect((first == nullptr) == (second == nullptr) && (first == nullptr || *first == *second),
           "a query written back reads the same", canonical);
    expect(params.get(name) == (first == nullptr ? std::string_view{} : (*first)[0]),
           "get gives the first value");
  }

  // Parsing appends: a second parse into the same parameters doubles every list.
  if (error.empty()) {
    Params twice = params;
    const std::string again_error = parse_query(text, twice).message();
    if (twice.overflowed()) return;  // twice as many values as fit
    expect(again_error.empty(), "a query without error parses again without error");
    for (const auto& name : names) {
      const std::vector<std::string>* once = params.find(name);
      const std::vector<std::string>* doubled = twice.find(name);
      if (once == nullptr) continue;
      std::vector<std::string> expected = *once;
      expected.insert(expected.end(), once->begin(), once->end());
      expect(doubled != nullptr && *doubled == expected, "values are appended in order", name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_unescape(text);
  check_query(text);
  return 0;
}
