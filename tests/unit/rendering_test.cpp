/*
 * Checks the JSON text that render_record and render_list write for Device and ControlGroup
 * records. Most tests build records, pass them through a JsonWriter and compare the text; one also
 * binds rendered times back through bind_form. The last test compares two routes for a long list:
 * an answer encoded whole and the same answer drawn piece by piece from an EnvelopeBody. The
 * shared state is the process's TZ variable, which decides the offset a stored time gets, so a
 * test that depends on the zone creates its ScopedZone before it makes any time.
 */
#include "controllers/rendering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/binding.hpp"
#include "framework/timex/time.hpp"
#include "framework/web/json.hpp"
#include "framework/web/params.hpp"
#include "lib/JSONS.hpp"
#include "models/Device/ControlGroup.hpp"
#include "models/Device/Device.hpp"
#include "scoped_zone.hpp"

// GCC 12 at -O3 reports impossible overlapping copies inside std::string assignments of string
// literals (a false positive of its -Wrestrict, GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

namespace {

using controllers::render_list;
using controllers::render_record;
using framework::timex::Time;
using framework::web::JsonWriter;
using models::ControlGroup;
using models::Device;
namespace timex = framework::timex;

// 2023-01-02T10:00:00Z
constexpr int64_t kTenUtc = 1672653600;

// The time takes its offset from the local zone in force during this call, so a ScopedZone created
// later would not change how it renders.
Time stored(int64_t unix_sec, int32_t nsec = 0) {
  return timex::from_unix(unix_sec, nsec);
}

template <class R>
std::string record_text(const R& record) {
  JsonWriter w;
  render_record(w, record);
  return w.take();
}

template <class R>
std::string list_text(const std::optional<std::vector<R>>& list) {
  JsonWriter w;
  render_list(w, list);
  return w.take();
}

// Both times are eight hours before kTenUtc, that is 02:00 UTC, and so read 10:00 in Shanghai.
// Call this once the test's zone is set, because the offsets are fixed here.
Device pump() {
  Device d;
  d.Id = 3;
  d.T_pid = 7;
  d.T_sn = "A1";
  d.T_devName = "Pump";
  d.T_tab = "1";
  d.CreateTime = stored(kTenUtc - int64_t{8} * 3600);
  d.UpdateTime = stored(kTenUtc - int64_t{8} * 3600);
  return d;
}

TEST(Rendering, ListInsideTheEnvelopeUnderUtcPlus8) {
  ScopedZone zone("Asia/Shanghai");
  JsonWriter w;
  w.begin_object();
  w.key("Code");
  w.integer(200);
  w.key("Msg");
  w.str("ok!");
  w.key("Data");
  // The list is written as the value of the key just given, so its lines must be indented one
  // level deeper than the envelope's own members.
  render_list(w, std::optional<std::vector<Device>>{{pump()}});
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"Code\": 200,\n"
            "  \"Msg\": \"ok!\",\n"
            "  \"Data\": [\n"
            "    {\n"
            "      \"Id\": 3,\n"
            "      \"T_pid\": 7,\n"
            "      \"T_sn\": \"A1\",\n"
            "      \"T_devName\": \"Pump\",\n"
            "      \"T_tab\": \"1\",\n"
            "      \"CreateTime\": \"2023-01-02T10:00:00+08:00\",\n"
            "      \"UpdateTime\": \"2023-01-02T10:00:00+08:00\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// An empty vector and an absent one are different answers: the first is an empty array, the second
// is null.
TEST(Rendering, EmptyListAndNoList) {
  EXPECT_EQ(list_text(std::optional<std::vector<Device>>{std::vector<Device>{}}), "[]");
  EXPECT_EQ(list_text(std::optional<std::vector<ControlGroup>>{}), "null");
}

TEST(Rendering, ListKeepsItsOrder) {
  ScopedZone zone("UTC");
  ControlGroup a;
  ControlGroup b;
  // The Ids run downwards, so a renderer that sorted by Id would put 1 before 2 and fail the
  // position check below.
  a.Id = 2;
  b.Id = 1;
  const std::string text = list_text(std::optional<std::vector<ControlGroup>>{{a, b}});
  const auto first = text.find("\"Id\": 2");
  const auto second = text.find("\"Id\": 1");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

TEST(Rendering, ControlGroupMembersAndValueKinds) {
  ScopedZone zone("UTC");
  ControlGroup g;
  // The smallest int64_t is spelled as a subtraction because 9223372036854775808 does not fit the
  // type, and the minus sign is applied only after the literal is read.
  g.Id = -9223372036854775807 - 1;
  g.T_pid = 0;
  g.T_name = "组一 🚰";
  g.T_text = "";
  // 120000000 ns is 0.12 s; the expected text drops the trailing zeros and prints ".12".
  g.CreateTime = stored(kTenUtc, 120000000);
  g.UpdateTime = Time{};
  EXPECT_EQ(record_text(g),
            "{\n"
            "  \"Id\": -9223372036854775808,\n"
            "  \"T_pid\": 0,\n"
            "  \"T_name\": \"组一 🚰\",\n"
            "  \"T_text\": \"\",\n"
            "  \"CreateTime\": \"2023-01-02T10:00:00.12Z\",\n"
            "  \"UpdateTime\": \"0001-01-01T00:00:00Z\"\n"
            "}");
}

TEST(Rendering, TimesInTheirOwnZone) {
  struct Case {
    const char* zone;
    int32_t nsec;
    std::optional<int32_t> fixed_offset;  // nullopt: a time from storage, in the local zone
    const char* text;
  };
  // Each row shows the same whole second, 10:00 UTC, on another wall clock. New York at -05:00
  // gives 05:00, and the offset of -9:30 gives 00:30. Fractions keep their leading zeros and lose
  // the trailing ones, so 100 ns becomes ".0000001".
  const Case cases[] = {
      {"Asia/Shanghai", 0, std::nullopt, "2023-01-02T18:00:00+08:00"},
      {"UTC", 0, std::nullopt, "2023-01-02T10:00:00Z"},
      {"America/New_York", 500000000, std::nullopt, "2023-01-02T05:00:00.5-05:00"},
      {"UTC", 999999999, std::nullopt, "2023-01-02T10:00:00.999999999Z"},
      {"UTC", 100, std::nullopt, "2023-01-02T10:00:00.0000001Z"},
      // A time read with a zone keeps it, whatever the local zone.
      {"UTC", 0, 8 * 3600, "2023-01-02T18:00:00+08:00"},
      {"Asia/Shanghai", 0, 0, "2023-01-02T10:00:00Z"},
      {"Asia/Shanghai", 0, -(9 * 3600 + 30 * 60), "2023-01-02T00:30:00-09:30"},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    Device d;
    d.CreateTime = stored(kTenUtc, c.nsec);
    // This tests whether an offset is present, not its value: the row with offset 0 under
    // Asia/Shanghai enters here too and must render with "Z".
    if (c.fixed_offset) {
      // Only the offset and the local flag change. The instant stays the same, so the rendered
      // wall clock moves with the offset.
      d.CreateTime.offset = *c.fixed_offset;
      d.CreateTime.local = false;
    }
    const std::string text = record_text(d);
    EXPECT_NE(text.find(std::string("\"CreateTime\": \"") + c.text + "\""), std::string::npos)
        << c.zone << "\n"
        << text;
  }
}

// The text of a string member as rendered (no escapes occur in times).
std::string member_text(const std::string& json, std::string_view name) {
  // The pattern ends with the value's opening quote, so the value starts right after it and runs
  // to the next quote. A missing member gives an empty string.
  const std::string head = "\"" + std::string(name) + "\": \"";
  const auto start = json.find(head);
  if (start == std::string::npos) return {};
  const auto from = start + head.size();
  return json.substr(from, json.find('"', from) - from);
}

TEST(Rendering, StoredTimesBindBackToTheSameInstant) {
  for (const char* zone_name : {"Asia/Shanghai", "UTC"}) {
    ScopedZone zone(zone_name);
    Device d = pump();
    // 12345 s is 3 h 25 min 45 s, which makes this time differ from CreateTime, so that mixing up
    // the two members would show.
    d.UpdateTime = stored(kTenUtc + 12345);
    const std::string json = record_text(d);
    const std::string created = member_text(json, "CreateTime");
    const std::string updated = member_text(json, "UpdateTime");
    // The date and time take 19 bytes; "Z" adds one and an offset such as "+08:00" adds six.
    EXPECT_EQ(created.size(), std::string_view(zone_name) == "UTC" ? 20u : 25u) << created;

    framework::web::Params params;
    params.add("CreateTime", created);
    params.add("UpdateTime", updated);
    Device bound;
    // bind_form reports success as nullopt; without it the comparisons below would mean nothing,
    // so the test stops here.
    ASSERT_EQ(controllers::bind_form(params, bound), std::nullopt) << created << " " << updated;
    EXPECT_EQ(timex::unix_seconds(bound.CreateTime), timex::unix_seconds(d.CreateTime));
    EXPECT_EQ(timex::unix_seconds(bound.UpdateTime), timex::unix_seconds(d.UpdateTime));
    EXPECT_EQ(bound.CreateTime.offset, d.CreateTime.offset);
  }
}

}  // namespace

namespace {

// The body of a list's answer as the server sends a long one: measured a share at a time, then
// made piece by piece.
struct Streamed {
  std::size_t measured = 0;
  std::string body;
  std::size_t largest_piece = 0;
};

// Follows the order of calls a sender uses: measure until it returns true, read the size, then
// take pieces until next returns false. The list is moved into the ListPieces, which the body
// source then holds.
template <class R>
Streamed stream(std::vector<R> list) {
  auto source = lib::EnvelopeBody(lib::JSONS{200, "ok!", nullptr},
                                  std::make_unique<controllers::ListPieces<R>>(std::move(list)));
  Streamed s;
  while (!source->measure()) {
  }
  s.measured = source->size();
  // The piece is added before the flag is tested again, so what comes with the final false still
  // counts.
  for (bool more = true; more;) {
    std::string piece;
    more = source->next(piece);
    s.largest_piece = std::max(s.largest_piece, piece.size());
    s.body += piece;
  }
  return s;
}

template <class R>
std::string whole(const std::vector<R>& list) {
  const std::optional<std::vector<R>> held(list);
  // The lambda refers to `held`, which lives until Encode has returned the finished text.
  return lib::Encode(lib::JSONS{200, "ok!", [&held](JsonWriter& w) { render_list(w, held); }});
}

}  // namespace

// A long list written in pieces is byte for byte the answer written whole, and no piece holds
// much more than a piece's worth, however long its texts: short records, texts of escapes
// (each "<" six bytes out), broken and valid UTF-8, and a single text of several pieces.
TEST(Rendering, ListInPiecesIsTheWholeAnswer) {
  ScopedZone zone("Asia/Shanghai");
  std::vector<Device> devices;
  for (int i = 0; i < 3000; ++i) {
    Device d = pump();
    d.Id = i;
    d.T_sn = "SN-" + std::to_string(i);
    // Every seventh name is i copies of "<": empty at i = 0 and 2996 characters, or 17976 bytes
    // escaped, at the longest. The others end in the first two bytes of a three-byte UTF-8
    // character.
    d.T_devName = i % 7 == 0 ? std::string(i, '<') : "泵\xE4\xB8";
    d.T_tab = i % 11 == 0 ? "" : "\xE2\x80\xA8\xF0\x9F\x98\x80";
    // Values of every width: negative numbers, fractions of a second, the zero time.
    d.T_pid = i % 5 == 0 ? -i : i;
    // Comes after the general assignment, which would otherwise overwrite the minimum value.
    if (i == 1) d.T_pid = std::numeric_limits<int64_t>::min();
    d.CreateTime = stored(kTenUtc + i, i % 3 == 0 ? 0 : i * 1000);
    if (i % 13 == 0) d.UpdateTime = Time{};
    devices.push_back(d);
  }
  std::vector<ControlGroup> groups(3);
  groups[0].Id = 1;
  groups[0].T_text = std::string(300000, '<');  // 1.8 MB escaped, in about 28 pieces
  groups[1].Id = 2;
  groups[1].T_name = "\"quoted\"";
  // The invalid byte comes after a long plain run and before a run of characters that need
  // escapes, so one text mixes all three.
  groups[1].T_text = std::string(200000, 'x') + "\xFF" + std::string(5000, '&');
  groups[2].Id = 3;

  for (const auto& [streamed, expected] :
       {std::pair{stream(devices), whole(devices)}, std::pair{stream(groups), whole(groups)},
        std::pair{stream(std::vector<Device>{pump()}), whole(std::vector<Device>{pump()})}}) {
    // The size measured beforehand must equal the bytes then produced, or a length announced from
    // it would be wrong.
    EXPECT_EQ(streamed.measured, expected.size());
    EXPECT_EQ(streamed.body, expected);
    EXPECT_LE(streamed.largest_piece, framework::web::kBodyPiece + 1024);
  }
}
