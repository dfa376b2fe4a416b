// The JSON writer of every answer: members in the order written, two spaces of indentation per
// level, `[]` and `{}` for empty containers, no final line feed, and HTML-safe string escaping
// ("<", ">", "&", U+2028, U+2029 as \u escapes; invalid UTF-8 bytes as \ufffd).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/text/json_string.hpp"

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
  // A string value written in pieces: its opening quote, then parts of its text as
  // append_json_string_part cuts them, then its closing quote.
  void begin_str();
  std::size_t str_part(std::string_view text, std::size_t at, std::size_t budget);
  void end_str() { out_.push_back('"'); }
  // Room for the value just begun that is counted instead of written, for measuring only.
  void skip_value() { before_value(); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // Drops what was written but keeps the layout state (and the buffer): what follows is
  // written as if the text had stayed. For writing a long text out in pieces.
  void clear_text() { out_.clear(); }

 private:
  void before_value();
  void close_with(char bracket);
  std::string out_;
  // Per open container: whether it has an element yet.
  std::vector<bool> open_;
  bool after_key_ = false;
};

// A value too large to write whole (a long list), written in parts into a writer that is where
// the value goes. Measuring walks the same parts into a writer of its own, in the same state, but
// counts each string instead of writing it.
class JsonPieces {
 public:
  virtual ~JsonPieces() = default;
  // Writes the next part, about budget bytes of it; true once the value is complete.
  virtual bool write_some(JsonWriter& w, std::size_t budget) = 0;
  // The next part for measuring: its strings are counted into size (w.skip_value() in their
  // place), the rest written to w; about budget bytes of the value; true once complete.
  virtual bool measure_some(JsonWriter& w, std::size_t& size, std::size_t budget) = 0;
};

// The string escaping of the answers is the one of every JSON text (framework/text).
using text::append_json_string;
using text::append_json_string_part;
using text::json_string_size;

}  // namespace framework::web
