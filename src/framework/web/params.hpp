// Request parameters: each name (exact, case-sensitive) with its ordered list of text values.
#pragma once

#include <string>
#include <string_view>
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
  // Few names per request: a flat list beats a hash map here.
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

}  // namespace framework::web
