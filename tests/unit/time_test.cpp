/*
 * Checks the time library from calendar arithmetic to text and back. Wall-clock fields are built
 * with make_civil, turned into a Time by from_offset or from_local, and read back with civil; the
 * format tests print such times and the parse tests read form values into them. Calendar results
 * and zone offsets are also compared with gmtime_r and localtime_r, as an independent reference.
 * The zone tests share the process's TZ variable, so a ScopedZone must exist before a local time
 * is made or a form value without a zone is parsed.
 */
#include "framework/timex/time.hpp"

#include <gtest/gtest.h>
#include <ctime>

#include <optional>
#include <string>

#include "scoped_zone.hpp"

namespace {

using framework::timex::Civil;
using framework::timex::Time;
namespace timex = framework::timex;

constexpr int32_t kShanghai = 8 * 3600;
// 2023-01-02T10:00:00Z
constexpr int64_t kTenUtc = 1672653600;

// Copies the fields as given, without a range check. The defaults make a bare date mean midnight.
Civil make_civil(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                 int32_t nsec = 0) {
  Civil c;
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = hour;
  c.minute = minute;
  c.second = second;
  c.nsec = nsec;
  return c;
}

// Compares field by field, so a failure names the field that differs and the remaining ones are
// still checked.
void expect_civil(const Civil& got, const Civil& want) {
  EXPECT_EQ(got.year, want.year);
  EXPECT_EQ(got.month, want.month);
  EXPECT_EQ(got.day, want.day);
  EXPECT_EQ(got.hour, want.hour);
  EXPECT_EQ(got.minute, want.minute);
  EXPECT_EQ(got.second, want.second);
  EXPECT_EQ(got.nsec, want.nsec);
}

TEST(Calendar, FixedPointsOfTheCount) {
  // The zero value is the zero time, and the epochs sit where the calendar puts them.
  EXPECT_TRUE(Time{}.is_zero());
  // A Time counts its seconds from 1 January of year 1, so that date at offset 0 equals the
  // default value. Unix seconds count from 1970, and unix_seconds converts between the two.
  EXPECT_EQ(timex::from_offset(make_civil(1, 1, 1), 0), Time{});
  EXPECT_EQ(timex::unix_seconds(timex::from_offset(make_civil(1970, 1, 1), 0)), 0);
  EXPECT_EQ(timex::unix_seconds(timex::from_offset(make_civil(2023, 1, 2, 10), 0)), kTenUtc);
  // Year 0 is a leap year of 366 days before year 1.
  EXPECT_EQ(timex::from_offset(make_civil(0, 1, 1), 0).sec, -366 * 86400);
  // 28 February to 1 March spans two days only because year 0 has a 29 February.
  EXPECT_EQ(timex::from_offset(make_civil(0, 3, 1), 0).sec -
                timex::from_offset(make_civil(0, 2, 28), 0).sec,
            2 * 86400);
}

TEST(Calendar, AgreesWithTheCLibraryFromYear0To9999) {
  // Every 13th day over the whole range, so every month, weekday and leap rule is visited.
  const int64_t first = timex::unix_seconds(timex::from_offset(make_civil(0, 1, 1), 0));
  const int64_t last = timex::unix_seconds(timex::from_offset(make_civil(9999, 12, 31), 0));
  // The extra 3661 s is 1 h 1 min 1 s, so the hour, minute and second move on each step as well as
  // the date.
  for (int64_t s = first; s <= last; s += 13 * 86400 + 3661) {
    const auto t = static_cast<time_t>(s);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    // struct tm counts years from 1900 and months from 0, hence the two corrections.
    const Civil want = make_civil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                  tm.tm_min, tm.tm_sec);
    const Time time = timex::from_offset(want, 0);
    // ASSERT ends the test at the first disagreement; one error in the calendar rules could
    // otherwise repeat for a great many dates.
    ASSERT_EQ(timex::unix_seconds(time), s) << want.year << "-" << want.month << "-" << want.day;
    const Civil back = timex::civil(time);
    ASSERT_EQ(back.year, want.year);
    ASSERT_EQ(back.month, want.month);
    ASSERT_EQ(back.day, want.day);
    ASSERT_EQ(back.hour * 3600 + back.minute * 60 + back.second,
              want.hour * 3600 + want.minute * 60 + want.second);
  }
}

TEST(Calendar, CivilFieldsAreReadInTheTimesOwnZone) {
  const Time utc = timex::from_offset(make_civil(2023, 1, 1, 20, 30), 0);
  // 20:30 UTC plus eight hours is 04:30 on the next day, so the date has to carry over along with
  // the hour.
  expect_civil(timex::civil(Time{utc.sec, 0, kShanghai, false}), make_civil(2023, 1, 2, 4, 30));
  expect_civil(timex::civil(Time{utc.sec, 0, -11 * 3600, false}), make_civil(2023, 1, 1, 9, 30));
}

TEST(LocalZone, FromLocalToLocalAndUnixSeconds) {
  ScopedZone zone("Asia/Shanghai");
  const Time t = timex::from_local(make_civil(2023, 1, 2, 10, 0, 0, 5));
  // 10:00 on a Shanghai clock is 02:00 UTC, eight hours before kTenUtc.
  EXPECT_EQ(timex::unix_seconds(t), kTenUtc - kShanghai);
  EXPECT_EQ(t.offset, kShanghai);
  EXPECT_TRUE(t.local);
  EXPECT_EQ(t.nsec, 5);

  // to_local keeps the instant and changes only the zone it is read in: 10:00 UTC becomes 18:00.
  const Time moved = timex::to_local(timex::from_offset(make_civil(2023, 1, 2, 10), 0));
  EXPECT_EQ(timex::unix_seconds(moved), kTenUtc);
  EXPECT_TRUE(moved.local);
  expect_civil(timex::civil(moved), make_civil(2023, 1, 2, 18));

  // The parentheses around the braced Time are needed because the macro would otherwise split it
  // into several arguments at its commas.
  EXPECT_EQ(timex::from_unix(kTenUtc, 7), (Time{moved.sec, 7, kShanghai, true}));
}

TEST(LocalZone, WallClockTimesAroundChangesOfOffsetReadBack) {
  ScopedZone zone("America/New_York");
  struct Case {
    Civil wall;
    int32_t offset;
  };
  // The rows stand on both sides of each change but not inside it. On 12 March the clock skips
  // from 02:00 to 03:00, so the times between do not exist; on 5 November the hour from 01:00
  // occurs twice, so a wall time there has two possible offsets. 00:59:59 and 02:00:00 are the
  // nearest times that have just one.
  const Case cases[] = {
      {make_civil(2023, 3, 12, 1, 59, 59), -5 * 3600},  // the last second of winter time
      {make_civil(2023, 3, 12, 3, 0, 0), -4 * 3600},    // the first of summer time
      {make_civil(2023, 7, 1, 12, 0, 0), -4 * 3600},
      {make_civil(2023, 11, 5, 0, 59, 59), -4 * 3600},
      {make_civil(2023, 11, 5, 2, 0, 0), -5 * 3600},
      {make_civil(2023, 12, 31, 23, 59, 59), -5 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(timex::format_echo(timex::from_local(c.wall)));
    const Time t = timex::from_local(c.wall);
    EXPECT_EQ(t.offset, c.offset);
    expect_civil(timex::civil(t), c.wall);
  }
}

TEST(LocalZone, NowIsTheClockInTheLocalZone) {
  ScopedZone zone("Asia/Shanghai");
  // The clock is read before and after now(), so the result is bounded without having to guess the
  // exact second.
  const int64_t before = ::time(nullptr);
  const Time t = timex::now();
  const int64_t after = ::time(nullptr);
  EXPECT_GE(timex::unix_seconds(t), before);
  EXPECT_LE(timex::unix_seconds(t), after);
  EXPECT_TRUE(t.local);
  EXPECT_EQ(t.offset, kShanghai);
  EXPECT_GE(t.nsec, 0);
  EXPECT_LT(t.nsec, 1000000000);
}

// `zone` is the local zone while formatting, whereas the offset and the local flag inside `time`
// say how that time itself is to be read. Keeping them apart allows rows where the two disagree.
struct FormatCase {
  const char* zone;
  Time time;
  const char* rfc3339;
  const char* echo;
};

TEST(Format, Rfc3339AndEcho) {
  // These are seconds from year 1, as Time holds them, not Unix seconds. `ten_cst` is the instant
  // at which a Shanghai clock shows 10:00.
  const int64_t ten_utc = timex::from_offset(make_civil(2023, 1, 2, 10), 0).sec;
  const int64_t ten_cst = ten_utc - kShanghai;
  // The instants are mostly shifted so that the wall clock reads 10:00. With offset -12600, or
  // -03:30, the instant is 13:30 UTC and the text again says 10:00. The offset 29143 is 8 h 5 min
  // 43 s: all of it moves the clock, but only "+08:05" is printed. The last word of the echo form
  // is the zone's abbreviation for a local time, "UTC" for a fixed offset of 0, and otherwise the
  // numeric offset repeated.
  const FormatCase cases[] = {
      {"Asia/Shanghai",
       {ten_cst, 0, kShanghai, true},
       "2023-01-02T10:00:00+08:00",
       "2023-01-02 10:00:00 +0800 CST"},
      {"UTC", {ten_utc, 0, 0, true}, "2023-01-02T10:00:00Z", "2023-01-02 10:00:00 +0000 UTC"},
      {"Asia/Shanghai",
       {ten_cst, 500000000, kShanghai, true},
       "2023-01-02T10:00:00.5+08:00",
       "2023-01-02 10:00:00.5 +0800 CST"},
      {"Asia/Shanghai",
       {ten_cst, 123456789, kShanghai, true},
       "2023-01-02T10:00:00.123456789+08:00",
       "2023-01-02 10:00:00.123456789 +0800 CST"},
      {"Asia/Shanghai",
       {ten_cst, 1000, kShanghai, true},
       "2023-01-02T10:00:00.000001+08:00",
       "2023-01-02 10:00:00.000001 +0800 CST"},
      // A time read with a zone that is not the local one has no abbreviation.
      {"Asia/Shanghai",
       {ten_cst, 0, kShanghai, false},
       "2023-01-02T10:00:00+08:00",
       "2023-01-02 10:00:00 +0800 +0800"},
      {"Asia/Shanghai",
       {ten_utc, 0, 0, false},
       "2023-01-02T10:00:00Z",
       "2023-01-02 10:00:00 +0000 UTC"},
      {"UTC",
       {ten_utc + 12600, 0, -12600, false},
       "2023-01-02T10:00:00-03:30",
       "2023-01-02 10:00:00 -0330 -0330"},
      {"America/New_York",
       {timex::from_offset(make_civil(2023, 7, 1, 12), -4 * 3600).sec, 0, -4 * 3600, true},
       "2023-07-01T12:00:00-04:00",
       "2023-07-01 12:00:00 -0400 EDT"},
      // Seconds of an offset move the wall clock but are not shown.
      {"UTC",
       {ten_utc - 29143, 0, 29143, false},
       "2023-01-02T10:00:00+08:05",
       "2023-01-02 10:00:00 +0805 +0805"},
      {"Asia/Shanghai", Time{}, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00 +0000 UTC"},
      {"UTC", timex::from_offset(make_civil(0, 1, 1, 10), 0), "0000-01-01T10:00:00Z",
       "0000-01-01 10:00:00 +0000 UTC"},
      {"UTC", timex::from_offset(make_civil(9999, 12, 31, 23, 59, 59, 999999999), 0),
       "9999-12-31T23:59:59.999999999Z", "9999-12-31 23:59:59.999999999 +0000 UTC"},
      {"UTC", timex::from_offset(make_civil(12345, 6, 7, 8, 9, 10, 120000000), 0),
       "12345-06-07T08:09:10.12Z", "12345-06-07 08:09:10.12 +0000 UTC"},
  };
  for (const FormatCase& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(timex::format_rfc3339(c.time), c.rfc3339) << c.zone;
    // The two ways to get RFC 3339 text must agree, so both are held against the same expectation.
    EXPECT_EQ(timex::rfc3339(c.time).view(), c.rfc3339) << c.zone;
    EXPECT_EQ(timex::format_echo(c.time), c.echo) << c.zone;
  }
}

TEST(Format, YearsBeyondFourDigits) {
  ScopedZone zone("UTC");
  // A year before 0 gets a minus sign in front of four digits, and a year above 9999 simply takes
  // more digits, so the text has no fixed length.
  EXPECT_EQ(timex::format_rfc3339(timex::from_offset(make_civil(-1, 12, 31, 23, 59, 58), 0)),
            "-0001-12-31T23:59:58Z");
  EXPECT_EQ(timex::format_rfc3339(timex::from_offset(make_civil(12345, 6, 7, 8, 9, 10, 5), 0)),
            "12345-06-07T08:09:10.000000005Z");
  EXPECT_EQ(timex::format_echo(timex::from_offset(make_civil(10000, 1, 1), 3600)),
            "10000-01-01 00:00:00 +0100 +0100");
}

// What the C library says of the local zone at an instant: the offset, and the echo's last word.
void expect_zone_of_c_library(int64_t unix_sec, const char* step) {
  // The C library is the reference here, because the right offset and abbreviation depend on the
  // TZ in force and on the system's zone data. An ASSERT that fails here leaves this helper only,
  // not the test that called it.
  const auto t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  ASSERT_NE(localtime_r(&t, &tm), nullptr);
  const Time local = timex::from_unix(unix_sec, 0);
  EXPECT_EQ(local.offset, tm.tm_gmtoff) << step;
  const std::string echo = timex::format_echo(local);
  // The abbreviation is whatever follows the last space of the echo text.
  EXPECT_EQ(echo.substr(echo.rfind(' ') + 1), tm.tm_zone) << step;
}

TEST(LocalZone, FollowsEveryWayTheEnvironmentChangesTz) {
  ScopedZone outer("UTC");  // restores the test process's TZ at the end
  // putenv keeps the caller's text: writing over it changes TZ in place.
  static char in_place[] = "TZ=Asia/Shanghai";
  // Static storage matters because the environment goes on pointing at this array after the step
  // that installs it has returned.
  static char put[] = "TZ=America/New_York";
  // Each change is a plain function pointer. The lambdas capture nothing, which lets them convert
  // to it, and they can still name the two arrays above because those are static. The steps build
  // on one another, each starting from the environment the previous one left, so their order
  // matters.
  struct Step {
    const char* what;
    void (*change)();
  } steps[] = {
      {"replaced", [] { setenv("TZ", "Asia/Shanghai", 1); }},
      {"added after other variables",
       [] {
         setenv("DR_TIME_TEST_A", "a", 1);
         setenv("DR_TIME_TEST_B", "b", 1);
         // Removing TZ first makes the next setenv enter it anew, after the two variables just
         // added, instead of replacing the value where it stood.
         unsetenv("TZ");
         setenv("TZ", "America/New_York", 1);
       }},
      {"removed with others",
       [] {
         unsetenv("DR_TIME_TEST_A");
         unsetenv("DR_TIME_TEST_B");
         unsetenv("TZ");
       }},
      // The array keeps the room of the removed entries: the new one goes there, in place.
      {"added into the room left", [] { setenv("TZ", "Asia/Kolkata", 1); }},
      {"an earlier variable removed",
       [] {
         setenv("DR_TIME_TEST_C", "c", 1);
         unsetenv("TZ");
         setenv("TZ", "Europe/London", 1);
         // TZ was entered after this variable, so its value stays Europe/London while an entry
         // ahead of it goes away.
         unsetenv("DR_TIME_TEST_C");
       }},
      {"removed while another comes",
       [] {
         // One variable is added and one removed, so the number of entries is the same as before;
         // a count alone would not reveal that TZ is gone.
         setenv("DR_TIME_TEST_D", "d", 1);
         unsetenv("TZ");
       }},
      {"added while another goes",
       [] {
         // The reverse exchange: TZ returns as the other variable leaves, and the number of
         // entries again stays the same.
         setenv("TZ", "Asia/Tokyo", 1);
         unsetenv("DR_TIME_TEST_D");
       }},
      {"put", [] { putenv(put); }},
      {"put text written over",
       [] {
         putenv(in_place);
         expect_zone_of_c_library(kTenUtc, "put before written over");
         in_place[3] = 'X';  // "TZ=Xsia/Shanghai": no such zone, read as UTC
       }},
      {"put text written back", [] { in_place[3] = 'A'; }},
  };
  // Summer and winter, so that zones with daylight saving time show both of their offsets.
  const int64_t instants[] = {kTenUtc, kTenUtc + int64_t{180} * 86400};
  for (const Step& step : steps) {
    // The zone of the previous step is what the thread knows ...
    for (int64_t t : instants) expect_zone_of_c_library(t, step.what);
    step.change();
    // POSIX does not require localtime_r to read TZ again, so the C library is told of the change
    // before it serves as the reference.
    tzset();
    // ... and each change is seen at once.
    for (int64_t t : instants) expect_zone_of_c_library(t, step.what);
  }
  unsetenv("TZ");  // before the static texts go: the environment points into them
}

TEST(Format, StoredTimesRenderIn25BytesOr20WithZ) {
  {
    ScopedZone zone("Asia/Shanghai");
    EXPECT_EQ(timex::format_rfc3339(timex::from_unix(kTenUtc, 0)).size(), 25u);
  }
  {
    ScopedZone zone("UTC");
    const std::string text = timex::format_rfc3339(timex::from_unix(kTenUtc, 0));
    EXPECT_EQ(text, "2023-01-02T10:00:00Z");
  }
}

// What a value binds to: the wall clock in the time's zone and the offset, or nothing.
struct ParseCase {
  const char* value;
  std::optional<Civil> wall;  // nullopt: the value fails
  // Compared only when the value parses and its year is not 0, so the 0 in the time-of-day rows is
  // not an expectation.
  int32_t offset = 0;
  // Also true for a value that names an offset, if that is the local one: "+08:00" under Shanghai
  // is local, "-05:00" is not.
  bool local = false;
};

TEST(ParseFormTime, ByLengthUnderShanghai) {
  ScopedZone zone("Asia/Shanghai");
  const Civil ten = make_civil(2023, 1, 2, 10);
  const std::optional<Civil> fails;
  // The rows show which rule wins when several could apply. "2023-01-02T10:00:00Zabcde" has 25
  // bytes, so it is read as a full form with an offset and fails. The Z rule comes before the
  // shorter lengths: "Z" fails although other values under 8 bytes give the zero time. A
  // lower-case z falls under it too, since "abcz" fails where "abc" does not.
  const ParseCase cases[] = {
      // 25 bytes or more: RFC 3339 in the first 25 bytes.
      {"2023-01-02T10:00:00+08:00", ten, kShanghai, true},
      {"2023-01-02T10:00:00-05:00", ten, -5 * 3600, false},
      {"2023-01-02T10:00:00+08:00 and more", ten, kShanghai, true},
      {"2023-01-02T10:00:00.1234Z", make_civil(2023, 1, 2, 10, 0, 0, 123400000), 0, false},
      {"2023-01-02T10:00:00.123+08:00", fails},
      {"2023-01-02T10:00:00.12345Z", fails},
      {"2023-01-02T10:00:00Zabcde", fails},
      {"2023-01-02 10:00:00+08:00", fails},
      {"2023-01-02T10:00:00+08-00", fails},
      {"2023-01-02T10:00:00+8:000", fails},
      {"2023-02-30T10:00:00+08:00", fails},
      // Ends with Z: the whole value, an optional fraction, then Z.
      {"2023-01-02T10:00:00Z", ten, 0, false},
      {"2023-01-02T10:00:00.5Z", make_civil(2023, 1, 2, 10, 0, 0, 500000000), 0, false},
      {"2023-01-02T10:00:00,5Z", make_civil(2023, 1, 2, 10, 0, 0, 500000000), 0, false},
      {"2023-01-02T10:00:00.Z", fails},
      {"2023-01-02T10:00:00z", fails},
      {"2023-01-02 10:00:00Z", fails},
      {"2023-01-02Z", fails},
      {"Z", fails},
      {"abcz", fails},
      // 19 to 24 bytes: with or without T, the rest ignored.
      {"2023-01-02 10:00:00", ten, kShanghai, true},
      {"2023-01-02T10:00:00", ten, kShanghai, true},
      {"2023-01-02 10:00:00.123", ten, kShanghai, true},
      {"2023-01-02T10:00:00+08", ten, kShanghai, true},
      {"2023-01-02 10:00:00T", fails},
      {"2023/01/02 10:00:00", fails},
      {"2023-01-02 24:00:00", fails},
      {"2023-01-02 23:60:00", fails},
      {"2023-01-02 23:59:60", fails},
      {"2023-01-02 1:00:00 x", fails},
      {"2023-01-02  10:00:00", fails},
      // 10 to 18 bytes: the date, at midnight.
      {"2023-01-02", make_civil(2023, 1, 2), kShanghai, true},
      {"2023-01-02 10:00", make_civil(2023, 1, 2), kShanghai, true},
      {"2024-02-29", make_civil(2024, 2, 29), kShanghai, true},
      {"2000-02-29", make_civil(2000, 2, 29), kShanghai, true},
      {"9999-12-31", make_civil(9999, 12, 31), kShanghai, true},
      {"2023-02-29", fails},
      {"1900-02-29", fails},
      {"2023-02-30", fails},
      {"2023-04-31", fails},
      {"2023-13-01", fails},
      {"2023-00-10", fails},
      {"2023-01-00", fails},
      {"+023-01-02", fails},
      {"2023-01-2 ", fails},
      // 8 or 9 bytes: a time of day on 1 January of year 0.
      {"10:00:00", make_civil(0, 1, 1, 10), 0, true},
      {"23:59:59x", make_civil(0, 1, 1, 23, 59, 59), 0, true},
      {"2023-1-2", fails},
      {"24:00:00", fails},
      {"10:00:60", fails},
      {"10-00-00", fails},
      // Fewer than 8 bytes: the zero time, no failure.
      {"abc", Civil{}, 0, false},
      {"1234567", Civil{}, 0, false},
      {"", Civil{}, 0, false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.value);
    // A value unlike any expected result, so that a failing parse that wrote even part of its
    // output would be noticed.
    const Time sentinel{42, 7, 3600, false};
    Time got = sentinel;
    const bool ok = timex::parse_form_time(c.value, got);
    ASSERT_EQ(ok, c.wall.has_value());
    if (!ok) {
      EXPECT_EQ(got, sentinel);  // a failure leaves the value alone
      continue;
    }
    // For values under 8 bytes the expected fields are a default Civil, which has to match the
    // zero time's date, 1 January of year 1.
    expect_civil(timex::civil(got), *c.wall);
    EXPECT_EQ(got.local, c.local);
    // Year 0 in Shanghai is in its old mean solar time; the system's zone data decides.
    if (c.wall->year != 0) {
      EXPECT_EQ(got.offset, c.offset);
    }
  }
}

TEST(ParseFormTime, InstantsOfTheExamples) {
  ScopedZone zone("Asia/Shanghai");
  struct Case {
    const char* value;
    int64_t unix_sec;
    int32_t nsec;
  };
  // A value without a zone is read on the Shanghai clock, eight hours ahead of UTC. The bare date
  // is midnight there, 16:00 UTC on the day before, which is 10 + 8 = 18 hours before kTenUtc.
  const Case cases[] = {
      {"2023-01-02T10:00:00+08:00", kTenUtc - kShanghai, 0},
      {"2023-01-02T10:00:00Z", kTenUtc, 0},
      {"2023-01-02T10:00:00.5Z", kTenUtc, 500000000},
      {"2023-01-02 10:00:00", kTenUtc - kShanghai, 0},
      {"2023-01-02T10:00:00", kTenUtc - kShanghai, 0},
      {"2023-01-02", kTenUtc - kShanghai - int64_t{10} * 3600, 0},
  };
  for (const Case& c : cases) {
    Time t;
    ASSERT_TRUE(timex::parse_form_time(c.value, t)) << c.value;
    EXPECT_EQ(timex::unix_seconds(t), c.unix_sec) << c.value;
    EXPECT_EQ(t.nsec, c.nsec) << c.value;
  }
  Time year0;
  ASSERT_TRUE(timex::parse_form_time("10:00:00", year0));
  EXPECT_EQ(timex::civil(year0).year, 0);
  // The expected offset is taken from from_local instead of a constant, because for year 0 it
  // depends on the installed zone data.
  EXPECT_EQ(year0.offset, timex::from_local(make_civil(0, 1, 1, 10)).offset);
  EXPECT_EQ(year0, timex::from_local(make_civil(0, 1, 1, 10)));
  // Every field starts away from its zero value, so equality with Time{} proves that a short value
  // resets all of them and does not leave the old time in place.
  Time zero{1, 1, 1, true};
  ASSERT_TRUE(timex::parse_form_time("abc", zero));
  EXPECT_EQ(zero, Time{});
}

TEST(ParseFormTime, RenderedTimesBindBackToTheSameInstant) {
  for (const char* zone_name : {"Asia/Shanghai", "UTC", "America/New_York"}) {
    ScopedZone zone(zone_name);
    // The instants are in January 2023, at the Unix epoch, in July 2023 and in 1938. January and
    // July give New York both of its offsets, and the last one is a negative count.
    for (const int64_t unix_sec :
         {kTenUtc, int64_t{0}, int64_t{1689000000}, int64_t{-1000000000}}) {
      const Time stored = timex::from_unix(unix_sec, 0);
      const std::string text = timex::format_rfc3339(stored);
      Time bound;
      ASSERT_TRUE(timex::parse_form_time(text, bound)) << text;
      EXPECT_EQ(timex::unix_seconds(bound), unix_sec) << text;
      EXPECT_EQ(bound.offset, stored.offset) << text;
      // Rendering the bound time again must give the same text, so repeated trips through a form
      // do not alter a stored time.
      EXPECT_EQ(timex::format_rfc3339(bound), text);
    }
  }
}

}  // namespace
