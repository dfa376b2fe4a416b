#include "framework/config/ini.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "framework/ascii.hpp"
#include "framework/posix.hpp"

namespace framework::config {
namespace {

constexpr std::string_view kDefaultSection = "default";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

Status fail(std::string error) {
  return Status::failure(std::move(error));
}

// The system's error text in the lower-case form the reader's messages use
// ("open conf/app.conf: no such file or directory").
std::string errno_text(int error) {
  char buffer[256];
  std::string text = strerror_r(error, buffer, sizeof buffer);
  if (!text.empty()) text[0] = to_lower(text[0]);
  return text;
}

unsigned char byte_at(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Length of the white space character that s starts with, 0 when none. White space is the ASCII
// set and the Unicode space characters in UTF-8 (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000), so a settings file saved by an editor that pads with no-break
// spaces still reads as it looks.
size_t space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = byte_at(s, 0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (byte_at(s, 1) == 0x85 || byte_at(s, 1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  unsigned char c1 = byte_at(s, 1);
  unsigned char c2 = byte_at(s, 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
  if (c == 0xE2 && c1 == 0x80 &&
      ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
    return 3;
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
  return 0;
}

size_t space_suffix(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (space_prefix(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim_space(std::string_view s) {
  while (size_t n = space_prefix(s)) s.remove_prefix(n);
  while (size_t n = space_suffix(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  while (true) {
    while (size_t n = space_prefix(s)) s.remove_prefix(n);
    if (s.empty()) return words;
    size_t end = 0;
    while (end < s.size() && space_prefix(s.substr(end)) == 0) ++end;
    words.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

std::string_view trim_quotes(std::string_view s) {
  size_t first = s.find_first_not_of('"');
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of('"');
  return s.substr(first, last - first + 1);
}

// A value that is exactly "${NAME}" or "${NAME||default}" becomes the environment variable NAME,
// or the default when that is unset or empty. The name ends at the first "}" or "||".
std::string expand_env(std::string_view value) {
  if (value.size() < 3 || !value.starts_with("${") || !value.ends_with('}'))
    return std::string(value);
  std::string_view name;
  std::string_view fallback;
  for (size_t i = 2; i < value.size(); ++i) {
    if (value[i] == '|' && i + 1 < value.size() && value[i + 1] == '|') {
      name = value.substr(2, i - 2);
      fallback = value.substr(i + 2, value.size() - 1 - (i + 2));
      break;
    }
    if (value[i] == '}') {
      name = value.substr(2, i - 2);
      break;
    }
  }
  // getenv would read a name holding "=" or a NUL byte as a different variable.
  const char* found = nullptr;
  if (!name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos) {
    found = std::getenv(std::string(name).c_str());
  }
  if (found != nullptr && *found != '\0') return found;
  return std::string(fallback);
}

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

Status read_file(const std::string& path, std::string& content, FileId& id) {
  if (path.find('\0') != std::string::npos) return fail("open " + path + ": " + errno_text(EINVAL));
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("open " + path + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("stat " + path + ": " + errno_text(errno));
  id = FileId{st.st_dev, st.st_ino};
  if (S_ISREG(st.st_mode) && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + path + ": " + errno_text(errno));
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// One parse with its includes: the files being read, outermost first, so that a file including
// itself (directly or through others) is an error instead of an endless descent.
struct Ini::Parse {
  std::vector<FileId> open_files;

  Status file(const std::string& path, std::map<std::string, Section>& into) {
    std::string content;
    FileId id;
    if (Status r = read_file(path, content, id); !r.ok()) return r;
    for (const FileId& open : open_files) {
      if (open == id) return fail("include " + path + ": the file includes itself");
    }
    open_files.push_back(id);
    Status r = text(content, dir_of(path), into);
    open_files.pop_back();
    return r;
  }

  Status text(std::string_view data, const std::string& dir, std::map<std::string, Section>& into) {
    if (data.starts_with(kByteOrderMark)) data.remove_prefix(kByteOrderMark.size());
    std::string section(kDefaultSection);
    size_t pos = 0;
    while (pos < data.size()) {
      size_t end = data.find('\n', pos);
      if (end == std::string_view::npos) end = data.size();
      std::string_view line = trim_space(data.substr(pos, end - pos));
      pos = end + 1;

      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line.front() == '[' && line.back() == ']') {
        section = lower(line.substr(1, line.size() - 2));
        into[section];
        continue;
      }
      size_t equals = line.find('=');
      if (equals == std::string_view::npos) {
        std::optional<Status> included = include(line, dir, into);
        if (included && included->failed()) return *included;
        if (included) continue;
        return fail("read the content error: \"" + std::string(line) + "\", should key = val");
      }
      std::string key = lower(trim_space(line.substr(0, equals)));
      std::string_view value = trim_space(line.substr(equals + 1));
      if (value.starts_with('"')) value = trim_quotes(value);
      into[section][key] = expand_env(value);
    }
    return {};
  }

  // A line "include NAME" (two words, compared lower-cased) reads NAME, lower-cased and without
  // surrounding quotes, beside the current file, and merges it over what was read so far. Gives
  // nothing when the line is no include.
  std::optional<Status> include(std::string_view line, const std::string& dir,
                                std::map<std::string, Section>& into) {
    std::string lowered = lower(line);
    std::vector<std::string_view> words = split_words(lowered);
    if (words.size() != 2 || words[0] != "include") return std::nullopt;
    std::string name(trim_quotes(words[1]));
    std::string path = name.starts_with('/') ? name : join_path(dir, name);
    std::map<std::string, Section> included;
    if (Status r = file(path, included); !r.ok()) return r;
    for (auto& [section_name, values] : included) {
      Section& target = into[section_name];
      for (auto& [key, value] : values) target[key] = std::move(value);
    }
    return Status{};
  }
};

Status Ini::parse_file(const std::string& path) {
  Parse parse;
  std::map<std::string, Section> parsed;
  Status r = parse.file(path, parsed);
  if (r.ok()) sections_ = std::move(parsed);
  return r;
}

Status Ini::parse_text(std::string_view text, const std::string& dir) {
  Parse parse;
  std::map<std::string, Section> parsed;
  Status r = parse.text(text, dir, parsed);
  if (r.ok()) sections_ = std::move(parsed);
  return r;
}

std::string Ini::text(std::string_view key) const {
  if (key.empty()) return {};
  std::string lowered = lower(key);
  std::string_view section = kDefaultSection;
  std::string_view name = lowered;
  if (size_t separator = lowered.find("::"); separator != std::string::npos) {
    section = name.substr(0, separator);
    name = name.substr(separator + 2);
  }
  auto found_section = sections_.find(std::string(section));
  if (found_section == sections_.end()) return {};
  auto found = found_section->second.find(std::string(name));
  if (found == found_section->second.end()) return {};
  return found->second;
}

IniInteger Ini::integer(std::string_view key) const {
  return parse_integer(text(key));
}

IniInteger parse_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return {};
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  const uint64_t limit = negative ? kMax + 1 : kMax;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return {};
    auto digit = static_cast<uint64_t>(c - '0');
    if (overflow || magnitude > (limit - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (overflow) {
    return {negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
            false};
  }
  if (negative) {
    // -(2^63) has no positive counterpart in int64_t, so negate in the unsigned domain.
    return {static_cast<int64_t>(0 - magnitude), true};
  }
  return {static_cast<int64_t>(magnitude), true};
}

std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : clean_path(name);
  if (name.empty()) return clean_path(dir);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return clean_path(joined);
}

std::string dir_of(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return clean_path(path.substr(0, slash + 1));
}

}  // namespace framework::config
