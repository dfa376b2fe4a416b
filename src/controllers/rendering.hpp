// Record rendering: the JSON form of a record (one member per field, named as the field, in
// declared order) and of a list of records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/timex/time.hpp"
#include "framework/web/json.hpp"

namespace controllers {

// One field's value by its kind: integers as numbers, texts as strings, times as RFC 3339
// strings in their own zone.
void render_value(framework::web::JsonWriter& w, int64_t value);
void render_value(framework::web::JsonWriter& w, const std::string& value);
void render_value(framework::web::JsonWriter& w, const framework::timex::Time& value);

template <class R>
void render_record(framework::web::JsonWriter& w, const R& record) {
  w.begin_object();
  R::fields(record, [&w](std::string_view name, const auto& field) {
    w.key(name);
    render_value(w, field);
  });
  w.end_object();
}

// An array of the records in order; `null` when there is no list (a read that failed).
template <class R>
void render_list(framework::web::JsonWriter& w, const std::optional<std::vector<R>>& list) {
  if (!list) {
    w.null();
    return;
  }
  w.begin_array();
  for (const R& record : *list) render_record(w, record);
  w.end_array();
}

}  // namespace controllers
