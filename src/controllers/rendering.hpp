// Record rendering: the JSON form of a record (one member per field, named as the field, in
// declared order) and of a list of records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/timex/time.hpp"
#include "framework/web/heap_trimmer.hpp"
#include "framework/web/json.hpp"

namespace controllers {

// One field's value by its kind: integers as numbers, texts as strings, times as RFC 3339
// strings in their own zone.
void render_value(framework::web::JsonWriter& w, int64_t value);
void render_value(framework::web::JsonWriter& w, const std::string& value);
void render_value(framework::web::JsonWriter& w, const framework::timex::Time& value);
// The bytes render_value writes for a value, without writing them.
std::size_t value_size(int64_t value);
std::size_t value_size(const std::string& value);
std::size_t value_size(const framework::timex::Time& value);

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

// A list worth writing in pieces rather than whole: about this many bytes of texts and
// records or more.
inline constexpr std::size_t kPiecewiseList = 1 << 20;

// About the bytes a list's answer takes, from its texts and a share per record.
template <class R>
std::size_t estimated_size(const std::vector<R>& list) {
  std::size_t size = 0;
  for (const R& record : list) {
    R::fields(record, [&size](std::string_view name, const auto& field) {
      size += name.size() + 16;
      if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
        size += field.size();
      }
    });
  }
  return size;
}

// The array of a list's records, written as render_list writes it, a part at a time: a
// record's fields one after the other, a long text in parts of its own. The records are held
// for trimmer (when given) while they live.
template <class R>
class ListPieces final : public framework::web::JsonPieces {
 public:
  explicit ListPieces(std::vector<R> list, framework::web::HeapTrimmer* trimmer = nullptr)
      : hold_(trimmer), list_(std::move(list)) {}

  bool write_some(framework::web::JsonWriter& w, std::size_t budget) override {
    return write(w, budget);
  }

  // Every record has the layout of the first (its keys, indentation and punctuation) and a comma
  // before it; so the first is laid out in w and the rest are counted: their values alone.
  bool measure_some(framework::web::JsonWriter& w, std::size_t& size, std::size_t budget) override {
    if (!measure_begun_) {
      measure_begun_ = true;
      w.begin_array();
      if (!list_.empty()) {
        const std::size_t start = w.text().size();
        w.begin_object();
        R::fields(list_.front(), [&](std::string_view name, const auto& field) {
          w.key(name);
          w.skip_value();
          size += value_size(field);
        });
        w.end_object();
        layout_ = w.text().size() - start + 1;
        measured_ = 1;
      }
    }
    std::size_t spent = 0;
    while (measured_ < list_.size()) {
      if (spent >= budget) return false;
      std::size_t n = layout_;
      R::fields(list_[measured_],
                [&n](std::string_view, const auto& field) { n += value_size(field); });
      size += n;
      spent += n;
      ++measured_;
    }
    w.end_array();
    return true;
  }

 private:
  // Where a walk over the list stands.
  struct Cursor {
    bool begun = false;
    std::size_t record = 0;
    std::size_t field = 0;  // the next field of the record; 0: the record is not begun
    std::size_t at = 0;     // in the field's text, once its string is begun
    bool in_text = false;
  };

  // Goes on from where the last part ended until about budget bytes are written; true once the
  // array is complete.
  bool write(framework::web::JsonWriter& w, std::size_t budget) {
    Cursor& c = write_;
    const std::size_t start = w.text().size();
    auto spent = [&] { return w.text().size() - start; };
    if (!c.begun) {
      w.begin_array();
      c.begun = true;
    }
    while (c.record < list_.size()) {
      if (spent() >= budget) return false;
      const R& record = list_[c.record];
      if (c.field == 0 && !c.in_text) w.begin_object();
      std::size_t index = 0;
      bool full = false;
      R::fields(record, [&](std::string_view name, const auto& field) {
        if (full || index++ < c.field) return;
        if (!c.in_text) w.key(name);
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
          if (!c.in_text) {
            w.begin_str();
            c.in_text = true;
            c.at = 0;
          }
          const std::size_t used = spent();
          c.at = w.str_part(field, c.at, budget > used ? budget - used : 0);
          if (c.at < field.size()) {
            full = true;
            return;
          }
          w.end_str();
          c.in_text = false;
        } else {
          render_value(w, field);
        }
        ++c.field;
      });
      if (full) return false;
      w.end_object();
      c.field = 0;
      ++c.record;
    }
    w.end_array();
    return true;
  }

  framework::web::HeapTrimmer::Hold hold_;  // before the records: it ends after they are gone
  std::vector<R> list_;
  Cursor write_;
  bool measure_begun_ = false;
  std::size_t measured_ = 0;  // records counted
  std::size_t layout_ = 0;    // a record's bytes besides its values, with the comma before it
};

}  // namespace controllers
