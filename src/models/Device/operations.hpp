// The storage operations that the device and control-group records share: each sends one
// statement over the pool of the record's Table and writes what the service logs of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/log/console.hpp"
#include "framework/orm/record.hpp"
#include "framework/status.hpp"

namespace models::operations {

// The record with that id; a failure (logged) when there is none or the statement failed.
template <class R>
framework::Result<R> read_by_id(const framework::orm::Table& t, framework::orm::Waiter& w,
                                int64_t id) {
  R r;
  r.Id = id;
  framework::Status read = framework::orm::read_by_pk(t, w, r);
  if (read.failed()) {
    framework::log::line_out(framework::log::Level::Error, read.message());
    return read;
  }
  return r;
}

// The id of the new row; a failure is logged.
template <class R>
framework::Result<int64_t> add(const framework::orm::Table& t, framework::orm::Waiter& w,
                               const R& r) {
  framework::Result<int64_t> id = framework::orm::insert(t, w, r);
  if (id.failed()) framework::log::line_out(framework::log::Level::Error, id.message());
  return id;
}

// Whether the statement ran; logs how many rows it changed.
template <class R>
framework::Status update(const framework::orm::Table& t, framework::orm::Waiter& w, const R& r,
                         const std::vector<std::string>& names) {
  const framework::Result<uint64_t> count = framework::orm::update(t, w, r, names);
  if (count.failed()) return count.status();
  // Beside the statement echo, and like it a line of every change: debug.
  framework::log::line_out(framework::log::Level::Debug, "Number of records updated in database: " +
                                                             std::to_string(count.value()));
  return {};
}

// Whether the statement ran; logs how many rows it deleted.
template <class R>
framework::Status remove(const framework::orm::Table& t, framework::orm::Waiter& w, const R& r) {
  const framework::Result<uint64_t> count = framework::orm::remove(t, w, r);
  if (count.failed()) return count.status();
  framework::log::line_out(framework::log::Level::Debug, "Number of records deleted in database: " +
                                                             std::to_string(count.value()));
  return {};
}

// The records of a tenant, by a list statement built at start-up; a failure when the statement
// fails or the connection fails while rows are read.
template <class R>
framework::Result<std::vector<R>> list(framework::orm::Waiter& w,
                                       const framework::orm::ListQuery& query, int64_t t_pid) {
  std::optional<std::vector<R>> rows = framework::orm::list<R>(w, query, t_pid);
  if (!rows)
    return framework::Status::failure("the list of " + std::string(R::TableName()) +
                                      " could not be read");
  return std::move(*rows);
}

}  // namespace models::operations
