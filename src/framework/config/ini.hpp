// The INI settings reader: sections, `include` of further files, quoting and `${VAR||default}`.
// Errors are values; nothing here throws or ends the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "framework/status.hpp"

namespace framework::config {

// An integer as the settings read it: valid is an optional "+" or "-" followed by decimal digits
// only. Out of range is not valid, but value then holds the nearest limit; any other invalid text
// gives 0.
struct IniInteger {
  int64_t value = 0;
  bool valid = false;
};

IniInteger parse_integer(std::string_view text);

// The parsed content of one settings file and the files it includes.
class Ini {
 public:
  // Reads and parses the file at path (relative to the working directory unless it begins with
  // "/"); included files are found relative to the directory of the file that names them.
  // On success the content replaces what this reader held; on failure it is left unchanged.
  // A failure names the path or quotes the offending line.
  Status parse_file(const std::string& path);

  // Parses text as the content of a file in directory dir (where its includes are found).
  Status parse_text(std::string_view text, const std::string& dir);

  // The value of key: "key" means the section `default`, "section::key" names the section
  // (split at the first "::"). Section and key are case-insensitive. Missing gives the empty text.
  std::string text(std::string_view key) const;

  // The value of key parsed by parse_integer; a missing key is not valid and gives 0.
  IniInteger integer(std::string_view key) const;

 private:
  using Section = std::map<std::string, std::string>;
  struct Parse;

  std::map<std::string, Section> sections_;
};

// Lexical path handling of settings file names: "." and ".." and repeated "/" are resolved
// without touching the file system ("conf/./x/../app.conf" is "conf/app.conf", "" is ".").
std::string clean_path(std::string_view path);
// The two joined with "/" and cleaned; an empty part is left out.
std::string join_path(std::string_view dir, std::string_view name);
// Everything before the last "/", cleaned ("app.conf" gives ".", "/app.conf" gives "/").
std::string dir_of(std::string_view path);

}  // namespace framework::config
