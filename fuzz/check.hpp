// What the fuzz targets share: a failed property stops the run like a crash (so libFuzzer saves
// the input), and readers of their own for what the service writes (UTF-8 and JSON), written
// from the formats' definitions rather than from the service's code, so that they can disagree.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz {

// At most `most` bytes of text, with every byte that is not printable ASCII (and the backslash)
// written as \xHH.
inline std::string readable(std::string_view text, std::size_t most) {
  std::string shown;
  for (char c : text.substr(0, most)) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && c != '\\') {
      shown.push_back(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      shown.append(hex);
    }
  }
  return shown;
}

// Prints what did not hold, with the bytes concerned made readable, and aborts.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "\nproperty violated: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "  with: \"%s\"\n", readable(detail, 2000).c_str());
  std::abort();
}

inline void expect(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// --- UTF-8, by the table of well-formed byte sequences (Unicode, table 3-7) --------------------

// The length of the well-formed sequence at s[at], or 0 when the byte there begins none.
inline size_t utf8_sequence(std::string_view s, size_t at) {
  struct Row {
    uint8_t lead_lo, lead_hi, second_lo, second_hi;
    size_t length;
  };
  static constexpr Row kRows[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(at);
  for (const Row& row : kRows) {
    if (lead < row.lead_lo || lead > row.lead_hi) continue;
    if (row.length == 1) return 1;
    if (at + row.length > s.size()) return 0;
    if (byte(at + 1) < row.second_lo || byte(at + 1) > row.second_hi) return 0;
    for (size_t i = 2; i < row.length; ++i) {
      if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return row.length;
  }
  return 0;
}

inline bool valid_utf8(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    const size_t n = utf8_sequence(s, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

// s with every byte that begins no well-formed sequence replaced by U+FFFD, one per byte.
inline std::string with_replacements(std::string_view s) {
  std::string out;
  for (size_t at = 0; at < s.size();) {
    const size_t n = utf8_sequence(s, at);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++at;
    } else {
      out.append(s.substr(at, n));
      at += n;
    }
  }
  return out;
}

inline void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// --- JSON, by RFC 8259 -----------------------------------------------------------------------

struct JsonMember;

struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  std::string text;  // a string's decoded value, or a number as written
  bool boolean = false;
  std::vector<Json> items;
  std::vector<JsonMember> members;  // in the order written
};

struct JsonMember {
  std::string first;  // the name
  Json second;
};

class JsonReader {
 public:
  // The one JSON value that is the whole of text (white space around it allowed), or nothing.
  static std::optional<Json> parse(std::string_view text) {
    JsonReader r(text);
    Json value;
    r.space();
    if (!r.value(value, 0)) return std::nullopt;
    r.space();
    if (r.at_ != r.s_.size()) return std::nullopt;
    return value;
  }

 private:
  explicit JsonReader(std::string_view s) : s_(s) {}

  bool more() const { return at_ < s_.size(); }
  char peek() const { return s_[at_]; }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value(Json& out, int depth) {
    if (!more() || depth > 64) return false;
    switch (peek()) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        out.kind = Json::Kind::String;
        return string(out.text);
      case 't':
        out.kind = Json::Kind::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = Json::Kind::Bool;
        return literal("false");
      case 'n':
        out.kind = Json::Kind::Null;
        return literal("null");
      default:
        out.kind = Json::Kind::Number;
        return number(out.text);
    }
  }

  bool object(Json& out, int depth) {
    out.kind = Json::Kind::Object;
    ++at_;
    space();
    if (more() && peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      space();
      std::string name;
      if (!more() || peek() != '"' || !string(name)) return false;
      space();
      if (!more() || peek() != ':') return false;
      ++at_;
      space();
      Json v;
      if (!value(v, depth + 1)) return false;
      out.members.push_back(JsonMember{std::move(name), std::move(v)});
      space();
      if (!more()) return false;
      if (peek() == '}') {
        ++at_;
        return true;
      }
      if (peek() != ',') return false;
      ++at_;
    }
  }

  bool array(Json& out, int depth) {
    out.kind = Json::Kind::Array;
    ++at_;
    space();
    if (more() && peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      space();
      Json v;
      if (!value(v, depth + 1)) return false;
      out.items.push_back(std::move(v));
      space();
      if (!more()) return false;
      if (peek() == ']') {
        ++at_;
        return true;
      }
      if (peek() != ',') return false;
      ++at_;
    }
  }

  bool number(std::string& out) {
    const size_t start = at_;
    const auto digit = [&] { return more() && peek() >= '0' && peek() <= '9'; };
    if (more() && peek() == '-') ++at_;
    if (!digit()) return false;
    if (peek() == '0') {
      ++at_;
    } else {
      while (digit()) ++at_;
    }
    if (more() && peek() == '.') {
      ++at_;
      if (!digit()) return false;
      while (digit()) ++at_;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      if (more() && (peek() == '+' || peek() == '-')) ++at_;
      if (!digit()) return false;
      while (digit()) ++at_;
    }
    out.assign(s_.substr(start, at_ - start));
    return true;
  }

  bool hex4(uint32_t& out) {
    if (at_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[at_++];
      uint32_t v = 0;
      if (c >= '0' && c <= '9') {
        v = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + v;
    }
    return true;
  }

  // A string; its raw bytes must be UTF-8 and no control character, escapes are decoded (a lone
  // surrogate escape is refused: it stands for no character).
  bool string(std::string& out) {
    ++at_;
    out.clear();
    while (more()) {
      const auto b = static_cast<unsigned char>(peek());
      if (b == '"') {
        ++at_;
        return true;
      }
      if (b < 0x20) return false;
      if (b != '\\') {
        const size_t n = utf8_sequence(s_, at_);
        if (n == 0) return false;
        out.append(s_.substr(at_, n));
        at_ += n;
        continue;
      }
      ++at_;
      if (!more()) return false;
      const char e = s_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t at_ = 0;
};

// The bytes of a JSON text that an HTML page or a JavaScript source could misread: the markup
// characters and the two line separators; none may appear unescaped.
inline bool html_safe(std::string_view json) {
  return json.find_first_of("<>&") == std::string_view::npos &&
         json.find("\xE2\x80\xA8") == std::string_view::npos &&
         json.find("\xE2\x80\xA9") == std::string_view::npos;
}

}  // namespace fuzz
