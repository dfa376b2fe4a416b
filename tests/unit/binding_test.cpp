/*
 * Feeds request parameters to bind_form and checks two results together: the name of the first
 * field that failed, or nullopt, and the exact record left behind, since fields bound before a
 * failure keep their new values. Requests are built by make_params, expected instants by
 * local_time, and the records are compared by the expect_same overloads. Tests with time values
 * hold a ScopedZone for their whole body, because both the expected instant and a text without an
 * offset depend on the local zone. The closing tests call the UTF-8 helpers directly, without a
 * request.
 */
#include "controllers/binding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/timex/time.hpp"
#include "framework/web/params.hpp"
#include "models/Device/ControlGroup.hpp"
#include "models/Device/Device.hpp"
#include "scoped_zone.hpp"

// The expected records are written with designated initializers, naming only the fields a case
// sets; the others keep their declared defaults, which is what the warning is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using controllers::bind_form;
using framework::timex::Time;
using framework::web::Params;
using models::ControlGroup;
using models::Device;
namespace timex = framework::timex;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The parameters in the order given; a name given twice gets two values, as when it comes both
// in the query and in the body.
Params make_params(const Pairs& pairs) {
  Params params;
  for (const auto& [name, value] : pairs) params.add(name, value);
  return params;
}

// The civil fields are read in whatever zone is in force at the call, so a ScopedZone has to exist
// before this is used for an expected value. Under Asia/Shanghai, local_time(2023, 1, 2, 10) is
// the instant 02:00 UTC. Month and day count from 1, and the fraction of a second keeps the
// default of Civil.
Time local_time(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  timex::Civil c;
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = hour;
  c.minute = minute;
  c.second = second;
  return timex::from_local(c);
}

// Fields are compared one by one with EXPECT, so a single run reports every field that differs. A
// field added to Device goes unchecked in the tests below until it gets a line here.
void expect_same(const Device& got, const Device& want) {
  EXPECT_EQ(got.Id, want.Id);
  EXPECT_EQ(got.T_pid, want.T_pid);
  EXPECT_EQ(got.T_sn, want.T_sn);
  EXPECT_EQ(got.T_devName, want.T_devName);
  EXPECT_EQ(got.T_tab, want.T_tab);
  EXPECT_EQ(got.CreateTime, want.CreateTime);
  EXPECT_EQ(got.UpdateTime, want.UpdateTime);
}

// Callers may pass the expected record as a bare braced list, which has no type of its own; the
// type of the first argument then selects this overload or the one for Device.
void expect_same(const ControlGroup& got, const ControlGroup& want) {
  EXPECT_EQ(got.Id, want.Id);
  EXPECT_EQ(got.T_pid, want.T_pid);
  EXPECT_EQ(got.T_name, want.T_name);
  EXPECT_EQ(got.T_text, want.T_text);
  EXPECT_EQ(got.CreateTime, want.CreateTime);
  EXPECT_EQ(got.UpdateTime, want.UpdateTime);
}

// An integer is an optional single sign and decimal digits, with nothing before or after them.
// Leading zeros are allowed and do not switch to octal: 007 binds 7.
TEST(BindForm, IntegerValues) {
  struct Case {
    const char* value;
    std::optional<int64_t> bound;  // nullopt: the binding fails at Id
  };
  // The limits are tested from both sides: 9223372036854775807 binds and the next number fails,
  // while -9223372036854775808 still binds because the negative range reaches one further. The
  // zero-padded maximum shows that overflow depends on the value, not on the number of digits.
  // 18446744073709551616 is 2^64, which would wrap to 0 in unchecked 64-bit arithmetic.
  const Case cases[] = {
      {"7", 7},
      {"007", 7},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"00000000000000000000009223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"7.0", std::nullopt},
      {"0x7", std::nullopt},
      {"1_000", std::nullopt},
      {"1e3", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-7", std::nullopt},
      {"--7", std::nullopt},
      {"abc", std::nullopt},
      {"\xd9\xa7", std::nullopt},  // an Arabic-Indic digit seven
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Device d;
    // A start value that is neither the default nor a bound value in the table lets the failing
    // cases prove that the field was left alone, not merely set to zero.
    d.Id = 42;
    const auto failed = bind_form(make_params({{"Id", c.value}}), d);
    if (c.bound) {
      EXPECT_EQ(failed, std::nullopt);
      EXPECT_EQ(d.Id, *c.bound);
    } else {
      EXPECT_EQ(failed, "Id");
      EXPECT_EQ(d.Id, 42);
    }
  }
  // A byte after the digits, even a NUL, is not a digit.
  Params with_nul;
  // The length 2 is needed: built from the literal alone, the string would end before the NUL and
  // the value would be a plain 7, which binds.
  with_nul.add("Id", std::string("7\0", 2));
  Device d;
  EXPECT_EQ(bind_form(with_nul, d), "Id");
}

// The record in want is complete: a field the case does not name must still have its declared
// default after the binding, so stray writes are caught as well as missing ones.
struct DeviceCase {
  const char* what;
  Pairs params;
  Device want;
  std::optional<std::string_view> failed;
};

TEST(BindForm, DeviceRequests) {
  // Set before ten is computed and kept until the loop is over. The first case gives the same
  // instant once without an offset and once with +08:00, and the two agree only while the local
  // zone is eight hours ahead of UTC.
  ScopedZone zone("Asia/Shanghai");
  const Time ten = local_time(2023, 1, 2, 10);
  // Binding follows the order of the record's fields (Id, T_pid, T_sn, T_devName, T_tab,
  // CreateTime, UpdateTime), not that of the request. In the last case T_sn comes first in the
  // request, yet it stays empty, because T_pid is bound before it and fails. A repeated name is
  // not resolved to its first or last value: the empty text is converted instead, which an integer
  // refuses and a text accepts.
  const DeviceCase cases[] = {
      {"every field",
       {{"Id", "3"},
        {"T_pid", "7"},
        {"T_sn", "A1"},
        {"T_devName", "Pump"},
        {"T_tab", "1"},
        {"CreateTime", "2023-01-02 10:00:00"},
        {"UpdateTime", "2023-01-02T10:00:00+08:00"},
        {"User_tokey", "token"}},
       {.Id = 3,
        .T_pid = 7,
        .T_sn = "A1",
        .T_devName = "Pump",
        .T_tab = "1",
        .CreateTime = ten,
        .UpdateTime = ten},
       std::nullopt},
      {"nothing given", {}, {}, std::nullopt},
      {"Id given twice, even equal: nothing is bound",
       {{"Id", "5"}, {"Id", "5"}, {"T_sn", "A1"}, {"T_devName", "Pump"}},
       {},
       "Id"},
      {"T_pid abc stops the binding after Id",
       {{"Id", "5"},
        {"T_pid", "abc"},
        {"T_sn", "A1"},
        {"T_devName", "Pump"},
        {"T_tab", "1"},
        {"CreateTime", "2023-01-02"}},
       {.Id = 5},
       "T_pid"},
      {"a text given twice becomes empty and binding goes on",
       {{"T_sn", "A1"}, {"T_devName", "Pump"}, {"T_sn", "B2"}, {"T_tab", "x"}},
       {.T_devName = "Pump", .T_tab = "x"},
       std::nullopt},
      {"names match exactly, with their case",
       {{"t_sn", "A1"}, {"T_SN", "A2"}, {"T_devname", "P"}, {"devName", "P"}, {"id", "5"}},
       {},
       std::nullopt},
      {"one empty value leaves the field alone", {{"Id", ""}, {"T_sn", ""}}, {}, std::nullopt},
      {"texts are kept as given",
       {{"T_sn", "  A1 \t"}, {"T_devName", "泵 🚰"}, {"T_tab", "<&>"}},
       {.T_sn = "  A1 \t", .T_devName = "泵 🚰", .T_tab = "<&>"},
       std::nullopt},
      {"an unreadable CreateTime leaves UpdateTime unbound",
       {{"Id", "1"}, {"CreateTime", "2023/01/02 10:00:00"}, {"UpdateTime", "2023-01-02"}},
       {.Id = 1},
       "CreateTime"},
      {"a date that does not exist fails",
       {{"T_tab", "t"}, {"CreateTime", "2023-02-30"}, {"UpdateTime", "2023-01-02"}},
       {.T_tab = "t"},
       "CreateTime"},
      {"a short time value is the zero time, no failure",
       {{"CreateTime", "abc"}, {"UpdateTime", "2023-01-02 10:00:00"}},
       {.UpdateTime = ten},
       std::nullopt},
      {"an integer given twice fails on the empty text",
       {{"T_sn", "A1"}, {"T_pid", "7"}, {"T_pid", "7"}},
       {},
       "T_pid"},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new record for each case, since binding leaves untouched any field the request does not
    // name and values would otherwise carry over.
    Device d;
    EXPECT_EQ(bind_form(make_params(c.params), d), c.failed);
    expect_same(d, c.want);
  }
}

TEST(BindForm, EmptyAndRepeatedValuesOnAFilledRecord) {
  // Absent or single empty values keep what the record had; repeated values convert the empty
  // text: a text empties, a time becomes zero.
  ScopedZone zone("Asia/Shanghai");
  const Time ten = local_time(2023, 1, 2, 10);
  // Every field starts with a value other than its default, so a kept field and a cleared one
  // cannot be confused.
  const Device filled{.Id = 9,
                      .T_pid = 8,
                      .T_sn = "S",
                      .T_devName = "N",
                      .T_tab = "T",
                      .CreateTime = ten,
                      .UpdateTime = ten};
  Device d = filled;
  // No failure is expected although x and y are not times: with two values neither is parsed, and
  // the empty text gives the zero time. CreateTime with one empty value is skipped instead and
  // keeps ten.
  EXPECT_EQ(bind_form(make_params({{"Id", ""},
                                   {"T_sn", ""},
                                   {"T_devName", "a"},
                                   {"T_devName", "b"},
                                   {"CreateTime", ""},
                                   {"UpdateTime", "x"},
                                   {"UpdateTime", "y"}}),
                      d),
            std::nullopt);
  expect_same(d, {.Id = 9,
                  .T_pid = 8,
                  .T_sn = "S",
                  .T_devName = "",
                  .T_tab = "T",
                  .CreateTime = ten,
                  .UpdateTime = Time{}});
}

TEST(BindForm, CreateTimeValues) {
  ScopedZone zone("Asia/Shanghai");
  const Time ten_local = local_time(2023, 1, 2, 10);
  // Ten o'clock at offset 0, which is eight hours later than ten_local. The two differ so that a
  // case shows whether its offset was used or the local zone applied.
  const Time ten_utc = timex::from_offset({2023, 1, 2, 10, 0, 0, 0}, 0);
  Time half = ten_utc;
  half.nsec = 500000000;
  struct Case {
    const char* value;
    std::optional<Time> bound;  // nullopt: fails, and UpdateTime is not bound
  };
  // A written offset or Z decides the instant; without one the local zone does. A bare date means
  // local midnight and a bare time falls on 1 January of year 0. The text abc binds the zero time
  // without a failure, whereas 2023-1-2 fails because month and day need two digits.
  const Case cases[] = {
      {"2023-01-02T10:00:00+08:00", ten_local}, {"2023-01-02T10:00:00Z", ten_utc},
      {"2023-01-02T10:00:00.5Z", half},         {"2023-01-02T10:00:00.123+08:00", std::nullopt},
      {"2023-01-02 10:00:00", ten_local},       {"2023-01-02T10:00:00", ten_local},
      {"2023-01-02", local_time(2023, 1, 2)},   {"2023-1-2", std::nullopt},
      {"10:00:00", local_time(0, 1, 1, 10)},    {"abc", Time{}},
      {"2023/01/02 10:00:00", std::nullopt},    {"2023-02-30", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ControlGroup g;
    // UpdateTime carries a good date in every case and is bound after CreateTime, so it shows
    // whether the binding went on. It also helps tell abc from a failure, since CreateTime ends as
    // the zero time in both.
    const auto failed =
        bind_form(make_params({{"CreateTime", c.value}, {"UpdateTime", "2023-01-02"}}), g);
    if (c.bound) {
      EXPECT_EQ(failed, std::nullopt);
      EXPECT_EQ(g.CreateTime, *c.bound);
      EXPECT_EQ(g.UpdateTime, local_time(2023, 1, 2));
    } else {
      EXPECT_EQ(failed, "CreateTime");
      EXPECT_EQ(g.CreateTime, Time{});
      EXPECT_EQ(g.UpdateTime, Time{});
    }
  }
}

TEST(BindForm, ControlGroupFields) {
  ScopedZone zone("UTC");
  ControlGroup g;
  // The bad value is in the last field to be bound (2023 has no 29 February), so the other values
  // given are already in the record when the failure is returned. T_sn, which this record lacks,
  // is passed over without a failure.
  EXPECT_EQ(bind_form(make_params({{"T_name", "组一"},
                                   {"T_text", "line 1\nline 2"},
                                   {"T_pid", "-3"},
                                   {"Id", "12"},
                                   {"T_sn", "ignored: not a field here"},
                                   {"UpdateTime", "2023-02-29"}}),
                      g),
            "UpdateTime");
  expect_same(g, {.Id = 12, .T_pid = -3, .T_name = "组一", .T_text = "line 1\nline 2"});
}

TEST(BindForm, TextLimits) {
  // T_sn held to 256 code points of valid UTF-8, as modify and delete hold it.
  const controllers::TextLimit limits[] = {{"T_sn", 256}};
  const std::string emoji = "\xf0\x9f\x9a\x80";  // U+1F680, four bytes
  // Repeats a whole character, so the number of code points is n while the byte length is n times
  // that of s: 256 three-byte characters make 768 bytes.
  auto times = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The limit counts code points, not bytes. 256 four-byte characters fit with 1024 bytes, while
  // 255 of them and two ASCII letters are 257 code points and fail with only 1022 bytes. Text that
  // is not valid UTF-8 fails however short it is.
  struct Case {
    const char* what;
    std::string value;
    bool fits;
  } cases[] = {
      {"256 ASCII characters", std::string(256, 'x'), true},
      {"257 ASCII characters", std::string(257, 'x'), false},
      {"256 three-byte characters", times("中", 256), true},
      {"257 three-byte characters", times("中", 257), false},
      {"256 four-byte characters (1024 bytes)", times(emoji, 256), true},
      {"255 four-byte characters and two ASCII", times(emoji, 255) + "ab", false},
      {"1 MiB", std::string(1 << 20, 'x'), false},
      {"a NUL is a character", std::string("a\0b", 3), true},
      {"bytes that are no UTF-8", "\xff\xfe\xc0\xaf", false},
      {"a lone continuation byte", "ab\x80", false},
      {"an overlong slash", "\xc0\xaf", false},
      {"an overlong three-byte form", "\xe0\x80\xaf", false},
      {"a surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"a sequence cut short", "ok\xe4\xb8", false},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device d;
    d.T_sn = "before";
    const auto failed =
        bind_form(make_params({{"Id", "5"}, {"T_sn", c.value}, {"T_devName", "n"}, {"T_tab", "t"}}),
                  d, limits);
    if (c.fits) {
      EXPECT_EQ(failed, std::nullopt);
      expect_same(d, {.Id = 5, .T_sn = c.value, .T_devName = "n", .T_tab = "t"});
    } else {
      // The failing field and those after it keep what they had.
      EXPECT_EQ(failed, "T_sn");
      expect_same(d, {.Id = 5, .T_sn = "before"});
    }
    // Without the limit any text binds as given.
    Device free;
    // The same value is bound to a second record with no limits passed, which shows that both the
    // length and the UTF-8 check come from the limit and not from the field.
    EXPECT_EQ(bind_form(make_params({{"T_sn", c.value}}), free), std::nullopt);
    EXPECT_EQ(free.T_sn, c.value);
  }
}

TEST(BindForm, TextLimitsApplyOnlyWhereTheyAreNamed) {
  const controllers::TextLimit limits[] = {{"T_name", 3}};
  const std::string bad = "\xff";
  // Names given twice pass even though abcd is over the limit of 3, because the empty text is what
  // gets bound. In the last case the unreadable CreateTime is never reached, so the name returned
  // is T_name.
  struct Case {
    const char* what;
    Pairs params;
    std::optional<std::string_view> failed;
  } cases[] = {
      {"a fitting name", {{"T_name", "abc"}, {"T_text", std::string(1000, 'x')}}, std::nullopt},
      {"other texts are free", {{"T_name", "a"}, {"T_text", bad}}, std::nullopt},
      {"absent or empty is no failure", {{"T_name", ""}}, std::nullopt},
      {"given twice binds the empty text", {{"T_name", "abcd"}, {"T_name", "abcd"}}, std::nullopt},
      {"too long", {{"T_name", "abcd"}}, "T_name"},
      {"not UTF-8", {{"T_name", bad}}, "T_name"},
      {"an earlier failure comes first", {{"T_pid", "x"}, {"T_name", "abcd"}}, "T_pid"},
      {"a later field is not bound", {{"T_name", "abcd"}, {"CreateTime", "2023-02-30"}}, "T_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ControlGroup g;
    // Just the returned name is compared here; what a limit failure leaves in the record is
    // covered by the test above.
    EXPECT_EQ(bind_form(make_params(c.params), g, limits), c.failed);
  }
}

TEST(Utf8, ValidAndInvalidSequences) {
  // Valid and invalid cases sit on both sides of each bound: ED 9F BF is U+D7FF and passes, ED A0
  // 80 would decode to U+D800 and fails. C1 BF would decode to U+007F, which must be written as
  // one byte. The hyphen in the lone continuation case ends the escape, since a hexadecimal escape
  // takes in every hex digit that follows and b is one.
  struct Case {
    const char* what;
    std::string value;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ASCII up to U+007F, NUL too", std::string("a\0\x7f", 3), true},
      {"U+0080 and U+07FF, the two-byte bounds", "\xc2\x80\xdf\xbf", true},
      {"U+0800 and U+FFFF, the three-byte bounds", "\xe0\xa0\x80\xef\xbf\xbf", true},
      {"U+D7FF and U+E000, beside the surrogates", "\xed\x9f\xbf\xee\x80\x80", true},
      {"U+10000 and U+10FFFF, the four-byte bounds", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},
      {"Chinese text", "泵房", true},
      {"the first surrogate, U+D800", "\xed\xa0\x80", false},
      {"the last surrogate, U+DFFF", "ab\xed\xbf\xbf", false},
      {"a surrogate pair written as two sequences", "\xed\xa0\xbd\xed\xb8\x80", false},
      {"overlong NUL", "\xc0\x80", false},
      {"overlong U+007F", "\xc1\xbf", false},
      {"overlong three-byte U+07FF", "\xe0\x9f\xbf", false},
      {"overlong four-byte U+FFFF", "\xf0\x8f\xbf\xbf", false},
      {"U+110000", "\xf4\x90\x80\x80", false},
      {"a lead byte beyond F4", "\xf5\x80\x80\x80", false},
      {"a five-byte form", "\xf8\x88\x80\x80\x80", false},
      {"FE and FF", "\xfe\xff", false},
      {"a lone continuation byte", "a\x80-b", false},
      {"a two-byte sequence cut at the end", "ok\xc3", false},
      {"a three-byte sequence cut at the end", "ok\xe6\xb3", false},
      {"a four-byte sequence cut at the end", "\xf0\x9f\x9a", false},
      {"a sequence cut by ASCII", "\xe6\xb3-ok", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(controllers::is_utf8(c.value), c.valid) << c.what;
  }
}

TEST(Utf8, FirstTextThatIsNot) {
  const std::string surrogate = "\xed\xa0\x80";
  EXPECT_EQ(controllers::first_text_not_utf8(Device{.T_sn = "a", .T_devName = "泵", .T_tab = ""}),
            std::nullopt);
  EXPECT_EQ(controllers::first_text_not_utf8(Device{.T_sn = surrogate}), "T_sn");
  // Both T_devName and T_tab are bad here and the earlier field is named, so the answer follows
  // the field order of the record, as a binding failure does.
  EXPECT_EQ(controllers::first_text_not_utf8(Device{.T_devName = "\xff", .T_tab = surrogate}),
            "T_devName");
  EXPECT_EQ(controllers::first_text_not_utf8(Device{.T_tab = surrogate}), "T_tab");
  EXPECT_EQ(controllers::first_text_not_utf8(ControlGroup{.T_name = "g"}), std::nullopt);
  EXPECT_EQ(controllers::first_text_not_utf8(ControlGroup{.T_text = "ok\xc3"}), "T_text");
}

}  // namespace
