// Owners of the database client's handles, so that no path between opening and closing one can
// forget it.
#pragma once

#include <mysql.h>

#include <memory>

namespace framework::orm {

class Waiter;

struct CloseConnection {
  void operator()(MYSQL* conn) const noexcept { mysql_close(conn); }
};
using Connection = std::unique_ptr<MYSQL, CloseConnection>;

// Closing a statement tells the server, so it waits as its waiter does (see waiter.hpp).
struct CloseStatement {
  Waiter* waiter = nullptr;
  void operator()(MYSQL_STMT* stmt) const noexcept;
};
using PreparedStatement = std::unique_ptr<MYSQL_STMT, CloseStatement>;

}  // namespace framework::orm
