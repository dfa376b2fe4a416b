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
  // Appends a value to a name's list.
  void add(std::string name, std::string value);

  bool empty() const { return entries_.empty(); }

 private:
  std::ptrdiff_t index_of(std::string_view name) const;

  // Few names per request: a flat list beats a hash map there. A request with many names (an
  // attacker's query or body) gets an index, so that collecting stays linear.
  static constexpr std::size_t kIndexFrom = 16;
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace framework::web
