// The statements prepared on one pooled connection, kept for the connection's next statements: a
// statement run again is only executed, without the prepare's round trip to the server.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace framework::orm {

class StatementCache {
 public:
  // Statements kept per connection at most. The service runs a few kinds of statement (a list, an
  // add, a read and a change per model), so these hold every kind a busy connection sees. The
  // server's own limit on prepared statements (max_prepared_stmt_count) lowers it for a pool
  // (Pool::keep_fewer_statements).
  static constexpr std::size_t kKept = 16;

  StatementCache() = default;
  StatementCache(StatementCache&& other) noexcept;
  StatementCache& operator=(StatementCache&& other) noexcept;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  // Frees every statement. Its connection is closed first (see Session), which detaches them, so
  // nothing is sent; one still attached is closed with a blocking call.
  ~StatementCache();

  // The statement kept for sql, counted as just used; or null.
  MYSQL_STMT* find(std::string_view sql);
  // Keeps stmt, prepared for sql (not kept yet), as just used.
  void keep(std::string_view sql, MYSQL_STMT* stmt);
  // No longer keeps stmt, which the caller closes; gives it back (null if it was not kept).
  MYSQL_STMT* forget(MYSQL_STMT* stmt);
  // Keeps at most n, giving back the ones used longest ago for the caller to close.
  std::vector<MYSQL_STMT*> trim(std::size_t n);

  std::size_t size() const { return kept_.size(); }

 private:
  struct Kept {
    std::string sql;
    MYSQL_STMT* stmt = nullptr;
    uint64_t used = 0;  // the use count when last found or kept
  };
  void free_all() noexcept;

  std::vector<Kept> kept_;
  uint64_t uses_ = 0;
};

}  // namespace framework::orm
