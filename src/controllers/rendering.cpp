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

}  // namespace controllers
