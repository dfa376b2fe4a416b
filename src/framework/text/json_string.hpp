// JSON string escaping, one rule set for every JSON text the service writes (answers and log
// lines): UTF-8 text unchanged but for `"` and `\` escaped, line feed, carriage return and tab as
// \n, \r, \t, other bytes below 0x20 as \u00XX, "<", ">", "&", U+2028 and U+2029 as \u escapes,
// and each byte that is not part of valid UTF-8 as \ufffd.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace framework::text {

// Appends text as a JSON string (quotes included) with the escaping rules above.
void append_json_string(std::string& out, std::string_view text);

// Appends the escaped form of text from byte `at` on (no quotes), until out has grown by at
// least budget bytes or text ends; gives where to go on. Pieces made one after the other are,
// together, exactly what append_json_string writes between its quotes.
std::size_t append_json_string_part(std::string& out, std::string_view text, std::size_t at,
                                    std::size_t budget);

// The size of what append_json_string appends for text, quotes included, without writing it.
std::size_t json_string_size(std::string_view text);

}  // namespace framework::text
