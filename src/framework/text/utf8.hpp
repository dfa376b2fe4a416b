// UTF-8 reading shared by the JSON string escaping, the request console line and the binding: one
// code point at a time, with every byte that is not part of a valid sequence taken on its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace framework::text {

struct CodePoint {
  char32_t value = 0;  // meaningful only when valid
  std::size_t size = 1;
  bool valid = false;
};

// Decodes the code point at text[at] (at < text.size()). Overlong forms, surrogates and values
// above U+10FFFF are invalid; an invalid byte gives size 1.
CodePoint decode_utf8(std::string_view text, std::size_t at);

// The number of code points in text, each invalid byte counting as one.
std::size_t count_code_points(std::string_view text);

}  // namespace framework::text
