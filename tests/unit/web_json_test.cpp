/*
 * Checks JSON output from the bottom up: the escaping of a single string, the writer that lays out
 * nested values, and the answer envelope built on both. Expected texts are compared byte for byte,
 * indentation included. Escaping is tested whole, in parts and as a mere size, and the three must
 * agree on the same text.
 */
#include "framework/web/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lib/JSONS.hpp"

namespace {

using framework::web::append_json_string;
using framework::web::JsonWriter;

std::string quoted(const std::string& text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(JsonString, EscapesByTheRules) {
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"ok!", "\"ok!\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"/", "\"/\""},
      {"请重新登陆!", "\"请重新登陆!\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},         // 4-byte sequences unchanged
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},  // line and paragraph separators
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                 // U+FFFD itself is valid
      // Each byte that is not part of valid UTF-8 becomes \ufffd.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xE4\xB8", R"("\ufffd\ufffd")"},  // truncated sequence
      {"\xE4\xB8"
       "A",
       R"("\ufffd\ufffdA")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\x80", R"("\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.json) << c.text;
}

// Written in parts of any budget, or only measured, a text comes out as written whole: the
// texts of the table above, and random mixes of plain bytes, escapes, valid and broken UTF-8.
TEST(JsonString, PartsAndSizeAgreeWithTheWholeText) {
  std::vector<std::string> texts = {
      "",
      "ok!",
      "<<<<>>>&&&",
      std::string("\x00\x1f\"\\\n", 5),
      "\xE2\x80\xA8\xE2\x80\xA9",
      std::string("\xE4\xB8") + "A\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\x80",
      "请重新登陆!\xF0\x9F\x98\x80"};
  const std::string pieces[] = {
      "a",        "<",    "\"",   "\x01",       "é", "请", "\xF0\x9F\x98\x80", "\xE2\x80\xA8",
      "\xE4\xB8", "\x80", "\xFF", "plain text "};
  std::uint32_t seed = 12345;
  // Unsigned arithmetic wraps, and the fixed seed yields the same texts on each run, so a failure
  // can be repeated. The upper half of the state is used because the low bits of such a generator
  // repeat after short cycles.
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int i = 0; i < 200; ++i) {
    std::string t;
    const unsigned n = next() % 40;
    // Pieces can join into something new: the cut-off "\xE4\xB8" followed by "\x80" is a valid
    // three-byte character. Validity therefore has to be judged across the borders of pieces.
    for (unsigned k = 0; k < n; ++k) t += pieces[next() % std::size(pieces)];
    texts.push_back(t);
  }
  for (const std::string& text : texts) {
    const std::string whole = quoted(text);
    // The measured size includes the two quotes, so the empty text measures 2.
    EXPECT_EQ(framework::web::json_string_size(text), whole.size()) << text;
    for (const std::size_t budget :
         {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{64}}) {
      // The parts come without quotes, so they are added here by hand. Each call returns the
      // position to go on from, and the loop ends only because that position moves forward, even
      // with a budget of 1, which is less than any escape needs.
      std::string parts = "\"";
      std::size_t at = 0;
      while (at < text.size()) {
        const std::size_t before = parts.size();
        at = framework::web::append_json_string_part(parts, text, at, budget);
        // Each part keeps near its budget: one escape or code point at most beyond it.
        EXPECT_LE(parts.size() - before, budget + 6) << text;
      }
      parts += "\"";
      EXPECT_EQ(parts, whole) << "budget " << budget << ": " << text;
    }
  }
}

TEST(JsonWriter, IndentsTwoSpacesPerLevel) {
  struct Case {
    const char* name;
    std::function<void(JsonWriter&)> write;
    std::string json;
  };
  // The smallest 64-bit integer is written as a subtraction because its digits without the sign do
  // not fit a signed 64-bit literal.
  const std::vector<Case> cases = {
      {"empty object",
       [](JsonWriter& w) {
         w.begin_object();
         w.end_object();
       },
       "{}"},
      {"empty array",
       [](JsonWriter& w) {
         w.begin_array();
         w.end_array();
       },
       "[]"},
      {"scalars", [](JsonWriter& w) { w.integer(-9223372036854775807 - 1); },
       "-9223372036854775808"},
      {"members in order",
       [](JsonWriter& w) {
         w.begin_object();
         w.key("z");
         w.integer(1);
         w.key("a");
         w.null();
         w.end_object();
       },
       "{\n  \"z\": 1,\n  \"a\": null\n}"},
      {"nested",
       [](JsonWriter& w) {
         w.begin_object();
         w.key("list");
         w.begin_array();
         w.begin_object();
         w.key("Id");
         w.integer(3);
         w.end_object();
         w.begin_object();
         w.end_object();
         // Empty containers stay on one line as {} and [], though the array around them is spread
         // over several.
         w.begin_array();
         w.end_array();
         w.str("x");
         w.end_array();
         w.key("empty");
         w.begin_array();
         w.end_array();
         w.end_object();
       },
       "{\n  \"list\": [\n    {\n      \"Id\": 3\n    },\n    {},\n    [],\n    \"x\"\n  ],\n"
       "  \"empty\": []\n}"},
      {"keys escaped",
       [](JsonWriter& w) {
         w.begin_object();
         w.key("<k>");
         w.str("v");
         w.end_object();
       },
       "{\n  \"\\u003ck\\u003e\": \"v\"\n}"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    c.write(w);
    EXPECT_EQ(w.take(), c.json) << c.name;
  }
}

TEST(JsonWriter, DeepNestingKeepsItsIndentation) {
  // 40 arrays in each other, each with a member after the inner one: lines of 2 to 80 spaces.
  constexpr int kDepth = 40;
  JsonWriter w;
  for (int i = 0; i < kDepth; ++i) w.begin_array();
  w.integer(0);
  for (int i = kDepth; i > 0; --i) {
    w.end_array();
    // Nothing is written after the outermost array closes: that would be a second value at the top
    // level.
    if (i > 1) w.integer(i);
  }
  const std::string text = w.take();
  std::vector<std::string> lines;
  // The last line has no line feed, so the search result is cut down to the text's size; at then
  // becomes size + 1 and ends the loop.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // 40 opening brackets, the 0, 40 closing brackets and 39 members after them: 120 lines.
  ASSERT_EQ(lines.size(), std::size_t{kDepth + 1 + kDepth + (kDepth - 1)});
  const auto indent = [](int level) {
    return std::string(2 * static_cast<std::size_t>(level), ' ');
  };
  for (int level = 0; level < kDepth; ++level) {
    EXPECT_EQ(lines[level], indent(level) + "[") << level;
  }
  EXPECT_EQ(lines[kDepth], indent(kDepth) + "0");
  // Then each closing bracket, followed by the member after it at the same depth.
  EXPECT_EQ(lines[kDepth + 1], indent(kDepth - 1) + "],");
  // The innermost array closes behind 78 spaces with a comma, and 40 follows at the same depth
  // without one, being the last member there. The next bracket moves out to 76 spaces.
  EXPECT_EQ(lines[kDepth + 2], indent(kDepth - 1) + std::to_string(kDepth));
  EXPECT_EQ(lines[kDepth + 3], indent(kDepth - 2) + "],");
  EXPECT_EQ(lines.back(), "]");
}

TEST(JSONS, EncodesTheEnvelopeExactly) {
  struct Case {
    // The third member is a function that writes Data; left empty, Data comes out as null, which
    // differs from the [] of a function that writes an empty array.
    lib::JSONS envelope;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{201, "请重新登陆!", {}},
       "{\n  \"Code\": 201,\n  \"Msg\": \"请重新登陆!\",\n  \"Data\": null\n}"},
      {{200, "ok!", {}}, "{\n  \"Code\": 200,\n  \"Msg\": \"ok!\",\n  \"Data\": null\n}"},
      {{-32768, "<x>", {}},
       "{\n  \"Code\": -32768,\n  \"Msg\": \"\\u003cx\\u003e\",\n  \"Data\": null\n}"},
      {{200, "ok!",
        [](JsonWriter& w) {
          w.begin_array();
          w.end_array();
        }},
       "{\n  \"Code\": 200,\n  \"Msg\": \"ok!\",\n  \"Data\": []\n}"},
      {{200, "ok!",
        [](JsonWriter& w) {
          w.begin_array();
          w.begin_object();
          w.key("T_name");
          w.str("泵");
          w.end_object();
          w.end_array();
        }},
       "{\n  \"Code\": 200,\n  \"Msg\": \"ok!\",\n  \"Data\": [\n    {\n      \"T_name\": \"泵\"\n"
       "    }\n  ]\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::Encode(c.envelope), c.json);
}

TEST(JSONS, EnvelopeLengthsOfTheFixedAnswers) {
  // Sizes are in bytes. The envelope takes 46 without its message: "ok!" adds 3 and gives 49,
  // while five Chinese characters of three bytes each and "!" add 16 and give 62.
  EXPECT_EQ(lib::Encode({201, "请重新登陆!", {}}).size(), 62u);
  EXPECT_EQ(lib::Encode({203, "Id E!", {}}).size(), 51u);
  EXPECT_EQ(lib::Encode({203, "T_pid E!", {}}).size(), 54u);
  EXPECT_EQ(lib::Encode({200, "ok!", {}}).size(), 49u);
}

}  // namespace
