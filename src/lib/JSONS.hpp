// JSONS: the one answer format of every handler, {"Code", "Msg", "Data"} with HTTP status 200.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/web/context.hpp"
#include "framework/web/json.hpp"

namespace lib {

// The Codes an envelope carries beside 200: 201, a token missing or refused; 203, a parameter,
// record or change refused.
inline constexpr std::array<unsigned, 2> kEnvelopeCodes = {201, 203};

struct JSONS {
  int16_t Code = 0;
  std::string Msg;
  // Writes the Data value; empty writes null.
  std::function<void(framework::web::JsonWriter&)> Data;
};

// The envelope as the whole response body: the three members in order, two spaces of
// indentation, no final line feed.
std::string Encode(const JSONS& j);

// Answers the request with the envelope: 200, "application/json; charset=utf-8".
void ServeJSON(framework::web::Context& c, const JSONS& j);

// The same with a Data value too large to hold whole: the envelope is measured, then written
// into the answer while it is sent, byte for byte as Encode would make it (j.Data unused).
void ServeJSON(framework::web::Context& c, const JSONS& j,
               std::unique_ptr<framework::web::JsonPieces> data);

// The body of such an answer, for tests.
std::unique_ptr<framework::web::BodySource> EnvelopeBody(
    const JSONS& j, std::unique_ptr<framework::web::JsonPieces> data);

}  // namespace lib
