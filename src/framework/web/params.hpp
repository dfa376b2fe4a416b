// Request parameters: each name (exact, case-sensitive) with its ordered list of text values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace framework::web {

class Params {
 public:
  // The values of a name in order, or nullptr when the name is absent.
  const std::vector<std::string>* find(std::string_view name) const;
  // The first value of a name, or the empty text.
  std::string_view get(std::string_view name) const;
  // At most this many values per request, all names together: each value costs a few dozen
  // bytes beyond its text, so a body of tiny parameters must not turn into millions of them.
  static constexpr std::size_t kMaxValues = 10000;

  // Appends a value to a name's list. Gives false, and keeps nothing, once kMaxValues are held;
  // overflowed() tells from then on.
  bool add(std::string name, std::string value);

  bool empty() const { return entries_.empty(); }
  bool overflowed() const { return overflowed_; }

 private:
  std::ptrdiff_t index_of(std::string_view name) const;

  // Few names per request: a flat list beats a hash map there. A request with many names (an
  // attacker's query or body) gets an index, so that collecting stays linear.
  static constexpr std::size_t kIndexFrom = 16;
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
  std::size_t values_ = 0;
  bool overflowed_ = false;
};

}  // namespace framework::web
