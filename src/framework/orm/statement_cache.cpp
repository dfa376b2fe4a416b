/*
 * Keeps prepared statements in a plain vector, found by a linear scan over their SQL text. find
 * and keep stamp an entry from one growing counter, and trim sorts on those stamps to choose what
 * to give up. Handles that leave through forget or trim are the caller's to close; those still
 * held are closed on destruction or move assignment.
 */
#include "framework/orm/statement_cache.hpp"

#include <algorithm>
#include <utility>

namespace framework::orm {

StatementCache::StatementCache(StatementCache&& other) noexcept
    : kept_(std::move(other.kept_)), uses_(other.uses_) {
  // Leaves the source with no handles, so its destructor cannot close the ones moved here.
  other.kept_.clear();
}

StatementCache& StatementCache::operator=(StatementCache&& other) noexcept {
  if (this != &other) {
    free_all();
    kept_ = std::move(other.kept_);
    other.kept_.clear();
    uses_ = other.uses_;
  }
  return *this;
}

StatementCache::~StatementCache() {
  free_all();
}

void StatementCache::free_all() noexcept {
  for (Kept& k : kept_) mysql_stmt_close(k.stmt);
  kept_.clear();
}

MYSQL_STMT* StatementCache::find(std::string_view sql) {
  for (Kept& k : kept_) {
    if (k.sql.size() == sql.size() && k.sql == sql) {
      k.used = ++uses_;
      return k.stmt;
    }
  }
  return nullptr;
}

void StatementCache::keep(std::string_view sql, MYSQL_STMT* stmt) {
  kept_.push_back(Kept{std::string(sql), stmt, ++uses_});
}

MYSQL_STMT* StatementCache::forget(MYSQL_STMT* stmt) {
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.stmt == stmt; });
  if (it == kept_.end()) return nullptr;
  kept_.erase(it);
  return stmt;
}

// With stamps 5, 9, 7 and n = 2, the sort gives 9, 7, 5 and the statement stamped 5 is returned.
std::vector<MYSQL_STMT*> StatementCache::trim(std::size_t n) {
  std::vector<MYSQL_STMT*> out;
  if (kept_.size() <= n) return out;
  // The most recently used first; the rest go.
  std::sort(kept_.begin(), kept_.end(),
            [](const Kept& a, const Kept& b) { return a.used > b.used; });
  out.reserve(kept_.size() - n);
  for (std::size_t i = n; i < kept_.size(); ++i) out.push_back(kept_[i].stmt);
  kept_.resize(n);
  return out;
}

}  // namespace framework::orm
