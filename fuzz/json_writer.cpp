// The JSON writer of every answer. Strings: whatever the bytes, the output is valid UTF-8 that
// reads back as the input with each invalid byte replaced by U+FFFD, and holds nothing an HTML
// page would misread; written in parts or only counted, it is the same. Documents: a random
// sequence of writer calls gives the JSON document of those calls, laid out with two spaces per
// level, `[]`/`{}` when empty and no final line feed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "framework/web/json.hpp"

namespace {

using framework::web::JsonWriter;
using fuzz::expect;
using fuzz::Json;

void check_string(std::string_view text) {
  std::string out = "[";
  framework::web::append_json_string(out, text);
  out.push_back(']');
  expect(fuzz::valid_utf8(out), "a JSON string is valid UTF-8", out);
  expect(fuzz::html_safe(out), "a JSON string is HTML-safe", out);
  const auto parsed = fuzz::JsonReader::parse(out);
  expect(parsed && parsed->items.size() == 1 && parsed->items[0].kind == Json::Kind::String,
         "a JSON string parses", out);
  expect(parsed->items[0].text == fuzz::with_replacements(text),
         "a JSON string reads back as its text", out);

  // Written in parts (as a long list's texts are), or only counted, it is the same string.
  const std::string whole = out.substr(1, out.size() - 2);
  expect(framework::web::json_string_size(text) == whole.size(), "a string's size is counted",
         whole);
  const std::size_t budget = 1 + text.size() % 13;
  std::string parts = "\"";
  for (std::size_t at = 0; at < text.size();) {
    at = framework::web::append_json_string_part(parts, text, at, budget);
  }
  parts.push_back('"');
  expect(parts == whole, "a string written in parts is the string written whole", parts);
}

// The documented layout of a value at a depth, with every string written as "" (the escaping of
// strings is checked on its own).
void layout(const Json& v, size_t depth, std::string& out) {
  const auto indent = [&out](size_t d) { out.append(2 * d, ' '); };
  switch (v.kind) {
    case Json::Kind::Null:
      out.append("null");
      return;
    case Json::Kind::String:
      out.append("\"\"");
      return;
    case Json::Kind::Number:
      out.append(v.text);
      return;
    case Json::Kind::Bool:
      out.append(v.boolean ? "true" : "false");
      return;
    case Json::Kind::Array:
    case Json::Kind::Object: {
      const bool object = v.kind == Json::Kind::Object;
      const size_t n = object ? v.members.size() : v.items.size();
      out.push_back(object ? '{' : '[');
      for (size_t i = 0; i < n; ++i) {
        out.append(i == 0 ? "\n" : ",\n");
        indent(depth + 1);
        if (object) out.append("\"\": ");
        layout(object ? v.members[i].second : v.items[i], depth + 1, out);
      }
      if (n > 0) {
        out.push_back('\n');
        indent(depth);
      }
      out.push_back(object ? '}' : ']');
      return;
    }
  }
}

// text with the content of every string literal removed.
std::string without_string_content(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] != '"') continue;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') ++i;
    }
    out.push_back('"');
  }
  return out;
}

// Drives the writer with calls chosen by the input and builds the document they stand for.
void check_document(FuzzedDataProvider& in) {
  JsonWriter w;
  Json root;
  std::vector<Json*> open;  // the containers being written, innermost last
  bool started = false;
  // Adds a value where the writer expects one next: inside the innermost container, under a
  // key drawn from the input when that is an object.
  const auto place = [&](Json value) -> Json* {
    if (open.empty()) {
      root = std::move(value);
      started = true;
      return &root;
    }
    Json& parent = *open.back();
    if (parent.kind == Json::Kind::Object) {
      std::string name = in.ConsumeRandomLengthString(12);
      w.key(name);
      parent.members.push_back(fuzz::JsonMember{fuzz::with_replacements(name), std::move(value)});
      return &parent.members.back().second;
    }
    parent.items.push_back(std::move(value));
    return &parent.items.back();
  };
  // Bounded, so that one input stays a small document.
  int calls = 0;
  while ((!started || !open.empty()) && in.remaining_bytes() > 0 && ++calls <= 512) {
    const int op = started ? in.ConsumeIntegralInRange(0, 5) : in.ConsumeIntegralInRange(0, 1);
    Json v;
    if (op == 5 && !open.empty()) {
      if (open.back()->kind == Json::Kind::Object) {
        w.end_object();
      } else {
        w.end_array();
      }
      open.pop_back();
    } else if (op == 0 || op == 1) {
      if (open.size() >= 12) continue;
      v.kind = op == 0 ? Json::Kind::Object : Json::Kind::Array;
      Json* placed = place(std::move(v));
      if (op == 0) {
        w.begin_object();
      } else {
        w.begin_array();
      }
      open.push_back(placed);
    } else if (op == 2) {
      std::string text = in.ConsumeRandomLengthString(24);
      v.kind = Json::Kind::String;
      v.text = fuzz::with_replacements(text);
      place(std::move(v));
      w.str(text);
    } else if (op == 3) {
      const auto n = in.ConsumeIntegral<int64_t>();
      v.kind = Json::Kind::Number;
      v.text = std::to_string(n);
      place(std::move(v));
      w.integer(n);
    } else if (op == 4) {
      place(std::move(v));
      w.null();
    }
  }
  while (!open.empty()) {
    if (open.back()->kind == Json::Kind::Object) {
      w.end_object();
    } else {
      w.end_array();
    }
    open.pop_back();
  }
  if (!started) return;

  const std::string& text = w.text();
  expect(fuzz::valid_utf8(text) && fuzz::html_safe(text), "a document is safe UTF-8", text);
  const auto parsed = fuzz::JsonReader::parse(text);
  expect(parsed.has_value(), "a written document parses", text);
  std::string expected_layout;
  layout(root, 0, expected_layout);
  expect(without_string_content(text) == expected_layout, "a document has the documented layout",
         text);
  // The values, strings included, are those written, in the order written.
  std::vector<std::pair<const Json*, const Json*>> pending = {{&root, &*parsed}};
  while (!pending.empty()) {
    auto [want, got] = pending.back();
    pending.pop_back();
    expect(want->kind == got->kind && want->text == got->text, "a value reads back", text);
    expect(want->items.size() == got->items.size() && want->members.size() == got->members.size(),
           "a container reads back", text);
    for (size_t i = 0; i < want->items.size(); ++i) {
      pending.emplace_back(&want->items[i], &got->items[i]);
    }
    for (size_t i = 0; i < want->members.size(); ++i) {
      expect(want->members[i].first == got->members[i].first, "a member name reads back", text);
      pending.emplace_back(&want->members[i].second, &got->members[i].second);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_string(fuzz::as_text(data, size));
  FuzzedDataProvider in(data, size);
  check_document(in);
  return 0;
}
