// The storage operations that the device and control-group records share: each sends one
// statement over the pool of the alias `default` and writes what the service logs of it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/log/console.hpp"
#include "framework/orm/record.hpp"
#include "framework/status.hpp"

namespace models::operations {

// The record with that id; a failure (logged) when there is none or the statement failed.
template <class R>
std::pair<R, framework::Status> read_by_id(framework::orm::Waiter& w, int64_t id) {
  R r;
  r.Id = id;
  framework::Status read = framework::orm::read_by_pk(w, r);
  if (read.failed()) framework::log::line_out(read.message());
  return {std::move(r), std::move(read)};
}

// The id of the new row; a failure is logged.
template <class R>
std::pair<int64_t, framework::Status> add(framework::orm::Waiter& w, const R& r) {
  framework::Result<int64_t> id = framework::orm::insert(w, r);
  if (id.failed()) {
    framework::log::line_out(id.message());
    return {0, id.status()};
  }
  return {id.value(), framework::Status{}};
}

// Whether the statement ran; logs how many rows it changed.
template <class R>
bool update(framework::orm::Waiter& w, const R& r, const std::vector<std::string>& names) {
  const framework::Result<uint64_t> count = framework::orm::update(w, r, names);
  if (count.failed()) return false;
  framework::log::line_out("Number of records updated in database: " +
                           std::to_string(count.value()));
  return true;
}

// Whether the statement ran; logs how many rows it deleted.
template <class R>
bool remove(framework::orm::Waiter& w, const R& r) {
  const framework::Result<uint64_t> count = framework::orm::remove(w, r);
  if (count.failed()) return false;
  framework::log::line_out("Number of records deleted in database: " +
                           std::to_string(count.value()));
  return true;
}

}  // namespace models::operations
