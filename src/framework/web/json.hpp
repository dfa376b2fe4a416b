// The JSON writer of every answer: members in the order written, two spaces of indentation per
// level, `[]` and `{}` for empty containers, no final line feed, and HTML-safe string escaping
// ("<", ">", "&", U+2028, U+2029 as \u escapes; invalid UTF-8 bytes as \ufffd).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace framework::web {

class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member of the current object.
  void key(std::string_view name);
  void str(std::string_view text);
  void integer(int64_t value);
  void null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void close_with(char bracket);
  std::string out_;
  // Per open container: whether it has an element yet.
  std::vector<bool> open_;
  bool after_key_ = false;
};

// Appends text as a JSON string (quotes included) with the escaping rules above.
void append_json_string(std::string& out, std::string_view text);

}  // namespace framework::web
