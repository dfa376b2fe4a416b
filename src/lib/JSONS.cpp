#include "lib/JSONS.hpp"

namespace lib {

namespace {

using framework::web::JsonPieces;
using framework::web::JsonWriter;
using framework::web::kBodyPiece;

constexpr const char* kJsonType = "application/json; charset=utf-8";

// Code and Msg, up to where the Data value goes.
void begin_envelope(JsonWriter& w, const JSONS& j) {
  w.begin_object();
  w.key("Code");
  w.integer(j.Code);
  w.key("Msg");
  w.str(j.Msg);
  w.key("Data");
}

}  // namespace

std::string Encode(const JSONS& j) {
  JsonWriter w;
  begin_envelope(w, j);
  if (j.Data) {
    j.Data(w);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

namespace {

class Envelope final : public framework::web::BodySource {
 public:
  Envelope(const JSONS& j, std::unique_ptr<JsonPieces> data) : data_(std::move(data)) {
    begin_envelope(out_, j);
    begin_envelope(measuring_, j);
  }

  bool measure() override {
    if (measured_) return true;
    // Counting is cheaper than writing: a share of it covers more of the value than a piece.
    measured_ = data_->measure_some(measuring_, size_, 16 * kBodyPiece);
    if (measured_) measuring_.end_object();
    size_ += measuring_.text().size();
    measuring_.clear_text();
    return measured_;
  }
  std::size_t size() const override { return size_; }

  bool next(std::string& out) override {
    if (written_) return false;
    written_ = data_->write_some(out_, kBodyPiece);
    if (written_) out_.end_object();
    out.append(out_.text());
    out_.clear_text();
    return !written_;
  }

 private:
  std::unique_ptr<JsonPieces> data_;
  JsonWriter out_;
  JsonWriter measuring_;
  std::size_t size_ = 0;
  bool measured_ = false;
  bool written_ = false;
};

}  // namespace

void ServeJSON(framework::web::Context& c, const JSONS& j) {
  c.respond(200, kJsonType, Encode(j));
  c.set_envelope_code(j.Code);
}

std::unique_ptr<framework::web::BodySource> EnvelopeBody(const JSONS& j,
                                                         std::unique_ptr<JsonPieces> data) {
  return std::make_unique<Envelope>(j, std::move(data));
}

void ServeJSON(framework::web::Context& c, const JSONS& j, std::unique_ptr<JsonPieces> data) {
  c.respond(200, kJsonType, EnvelopeBody(j, std::move(data)));
  c.set_envelope_code(j.Code);
}

}  // namespace lib
