/*
 * Decodes URL-encoded text and fills a Params with the pairs found. The parser cuts one part at a
 * time, decodes its name and then its value with the same helper, and adds the pair. A bad part is
 * skipped and only the first problem is kept until the end, so a failure may come with parameters
 * already added. Reaching the limit on values ends the parse at once.
 */
#include "framework/web/query.hpp"

#include "framework/ascii.hpp"

namespace framework::web {
namespace {

// The offending escape, at most three bytes, quoted so that control bytes stay readable.
std::string escape_error(std::string_view text, std::size_t at) {
  static constexpr char kHex[] = "0123456789abcdef";
  // substr stops at the end of the text, so a cut-off "%4" is quoted as two bytes.
  std::string_view bad = text.substr(at, 3);
  std::string out = "invalid URL escape \"";
  for (char c : bad) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b >= 0x7F) {
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Decodes text into out; gives the position of the first invalid escape, or npos.
std::size_t unescape(std::string_view text, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%') {
      // A digit beyond the end counts as invalid, so nothing is read past the text. "%41" gives 4
      // * 16 + 1 = 65, the letter A.
      const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return i;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool url_unescape(std::string_view text, bool plus_is_space, std::string& out) {
  // On false, out holds what was decoded before the bad escape, not its earlier content.
  return unescape(text, plus_is_space, out) == std::string_view::npos;
}

Status parse_query(std::string_view text, Params& params) {
  std::string first_error;
  std::string name;
  std::string value;
  // An earlier call may have filled params already; then nothing more is parsed.
  if (params.overflowed()) return Status::failure(std::string(kTooManyParameters));
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    // Advanced before any check, so that each continue below moves on to the next part.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Looked for in the raw text, so an escaped semicolon, %3B, is accepted as data.
    if (part.find(';') != std::string_view::npos) {
      if (first_error.empty()) first_error = "invalid semicolon separator in query";
      continue;
    }
    if (part.empty()) continue;
    // Only the first "=" splits: "a=b=c" is the name a with the value b=c.
    const std::size_t eq = part.find('=');
    std::string_view raw_name = part.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    // Remembers which side was being decoded, since bad is an offset into that side alone.
    std::string_view failed = raw_name;
    std::size_t bad = unescape(raw_name, true, name);
    if (bad == std::string_view::npos) {
      failed = raw_value;
      bad = unescape(raw_value, true, value);
    }
    if (bad != std::string_view::npos) {
      if (first_error.empty()) first_error = escape_error(failed, bad);
      continue;
    }
    // Copies are passed, so both buffers can be reused for the next part. This failure takes
    // precedence over a first_error noted before.
    if (!params.add(name, value)) return Status::failure(std::string(kTooManyParameters));
  }
  if (first_error.empty()) return {};
  return Status::failure(std::move(first_error));
}

}  // namespace framework::web
