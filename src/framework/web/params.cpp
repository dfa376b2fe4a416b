#include "framework/web/params.hpp"

namespace framework::web {

const std::vector<std::string>* Params::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.first == name) return &entry.second;
  }
  return nullptr;
}

std::string_view Params::get(std::string_view name) const {
  const std::vector<std::string>* values = find(name);
  if (values == nullptr || values->empty()) return {};
  return values->front();
}

void Params::add(std::string name, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first == name) {
      entry.second.push_back(std::move(value));
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
}

}  // namespace framework::web
