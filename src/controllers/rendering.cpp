#include "controllers/rendering.hpp"

namespace controllers {

void render_value(framework::web::JsonWriter& w, int64_t value) {
  w.integer(value);
}

void render_value(framework::web::JsonWriter& w, const std::string& value) {
  w.str(value);
}

void render_value(framework::web::JsonWriter& w, const framework::timex::Time& value) {
  w.str(framework::timex::rfc3339(value).view());
}

std::size_t value_size(int64_t value) {
  std::size_t n = value < 0 ? 2 : 1;
  // By magnitude, from the negative side, where every int64_t has its counterpart.
  for (int64_t v = value < 0 ? value : -value; v <= -10; v /= 10) ++n;
  return n;
}

std::size_t value_size(const std::string& value) {
  return framework::web::json_string_size(value);
}

std::size_t value_size(const framework::timex::Time& value) {
  // Its text is digits and punctuation that are written as they are, in quotes.
  return framework::timex::rfc3339(value).view().size() + 2;
}

}  // namespace controllers
