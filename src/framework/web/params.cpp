/*
 * Keeps names in order of first arrival, each with its list of values. Lookups scan the entries
 * while names are few and use a hash index from the sixteenth name on. Entries are only ever
 * appended, so the positions held in the index stay right.
 */
#include "framework/web/params.hpp"

namespace framework::web {

std::ptrdiff_t Params::index_of(std::string_view name) const {
  if (!index_.empty()) {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == name) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

const std::vector<std::string>* Params::find(std::string_view name) const {
  std::ptrdiff_t i = index_of(name);
  // The pointer leads into entries_, so a later add of a new name may leave it dangling.
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}

std::string_view Params::get(std::string_view name) const {
  const std::vector<std::string>* values = find(name);
  if (values == nullptr || values->empty()) return {};
  return values->front();
}

bool Params::add(std::string name, std::string value) {
  // Tested before the lookup, so a further value for a known name is refused too.
  if (values_ == kMaxValues) {
    overflowed_ = true;
    return false;
  }
  ++values_;
  std::ptrdiff_t i = index_of(name);
  if (i >= 0) {
    entries_[static_cast<std::size_t>(i)].second.push_back(std::move(value));
    return true;
  }
  // Fifteen names are held and the sixteenth is arriving: index the old ones first.
  if (entries_.size() + 1 == kIndexFrom) {
    for (std::size_t k = 0; k < entries_.size(); ++k) index_.emplace(entries_[k].first, k);
  }
  // The index copies the name here, before the next line moves it away.
  if (entries_.size() + 1 >= kIndexFrom) index_.emplace(name, entries_.size());
  entries_.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
  return true;
}

}  // namespace framework::web
