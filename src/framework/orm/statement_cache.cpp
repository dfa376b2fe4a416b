#include "framework/orm/statement_cache.hpp"

#include <algorithm>
#include <utility>

namespace framework::orm {

StatementCache::StatementCache(StatementCache&& other) noexcept
    : kept_(std::move(other.kept_)), uses_(other.uses_) {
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

MYSQL_STMT* StatementCache::keep(std::string_view sql, MYSQL_STMT* stmt) {
  MYSQL_STMT* out = nullptr;
  if (kept_.size() >= kKept) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                   [](const Kept& a, const Kept& b) { return a.used < b.used; });
    out = oldest->stmt;
    kept_.erase(oldest);
  }
  kept_.push_back(Kept{std::string(sql), stmt, ++uses_});
  return out;
}

MYSQL_STMT* StatementCache::forget(MYSQL_STMT* stmt) {
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.stmt == stmt; });
  if (it == kept_.end()) return nullptr;
  kept_.erase(it);
  return stmt;
}

std::vector<MYSQL_STMT*> StatementCache::forget_all() {
  std::vector<MYSQL_STMT*> out;
  out.reserve(kept_.size());
  for (const Kept& k : kept_) out.push_back(k.stmt);
  kept_.clear();
  return out;
}

}  // namespace framework::orm
