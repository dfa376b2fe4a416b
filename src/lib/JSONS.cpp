#include "lib/JSONS.hpp"

namespace lib {

std::string Encode(const JSONS& j) {
  framework::web::JsonWriter w;
  w.begin_object();
  w.key("Code");
  w.integer(j.Code);
  w.key("Msg");
  w.str(j.Msg);
  w.key("Data");
  if (j.Data) {
    j.Data(w);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

void ServeJSON(framework::web::Context& c, const JSONS& j) {
  c.respond(200, "application/json; charset=utf-8", Encode(j));
  c.set_envelope_code(j.Code);
}

}  // namespace lib
