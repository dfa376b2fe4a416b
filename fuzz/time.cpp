// The time-value parser of form binding. Input: one byte choosing the process's local zone, then
// the value.
//
// Properties: a value that reads gives a valid time whose rendering (RFC 3339 in its own zone)
// has the documented length and reads back as the same instant in the same zone, wherever the
// rendering can say it exactly; only the first 25 bytes of a long value count; a short value is
// the zero time.
#include <ctime>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.hpp"
#include "framework/timex/time.hpp"

namespace {

namespace timex = framework::timex;
using fuzz::expect;

// POSIX zone rules, so that no zone database is needed: UTC, a fixed east offset, summer time
// at 02:00 west of UTC, a half-hour shift at a half-hour offset, a 45-minute offset, an offset
// with seconds, and summer time that starts at midnight.
constexpr std::array<const char*, 7> kZones = {
    "UTC0",
    "CST-8",
    "EST5EDT,M3.2.0,M11.1.0",
    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
    "<+0545>-5:45",
    "<LMT>-8:05:43",
    "<-03>3<-02>2,M10.3.0/0,M2.3.0/0",
};

void use_zone(size_t index) {
  static size_t current = kZones.size();
  if (index == current) return;
  setenv("TZ", kZones[index], 1);
  tzset();
  current = index;
}

bool is_leap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

void check_valid(const timex::Time& t, std::string_view value) {
  expect(t.nsec >= 0 && t.nsec < 1000000000, "nanoseconds are within a second", value);
  const timex::Civil c = timex::civil(t);
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  expect(c.month >= 1 && c.month <= 12, "the month exists", value);
  const int days = c.month == 2 && is_leap(c.year) ? 29 : kDays[c.month - 1];
  expect(c.day >= 1 && c.day <= days && c.hour >= 0 && c.hour < 24 && c.minute >= 0 &&
             c.minute < 60 && c.second >= 0 && c.second < 60,
         "the wall-clock time exists", value);
  expect(c.year >= 0 && c.year <= 9999, "the year is one that renders", value);
}

void check_rendering(const timex::Time& t, std::string_view value) {
  const std::string text = timex::format_rfc3339(t);
  expect(!timex::format_echo(t).empty(), "the echo form is written", value);
  // Seconds of an offset are not shown, and a fraction with an offset makes the text longer
  // than the 25 bytes that are read back: only the other renderings are exact.
  if (t.offset % 60 != 0) return;
  if (t.nsec == 0) {
    expect(text.size() == (t.offset == 0 ? 20u : 25u), "a whole-second rendering has its length",
           text);
  } else if (t.offset != 0 || text.size() >= 25) {
    return;
  }
  timex::Time back;
  expect(timex::parse_form_time(text, back), "a rendered time reads", text);
  expect(back.sec == t.sec && back.nsec == t.nsec && back.offset == t.offset,
         "a rendered time reads as the same instant in the same zone", text);
}

void check_value(std::string_view value) {
  timex::Time t{12345, 6789, 3600, true};
  if (!timex::parse_form_time(value, t)) return;
  if (value.size() < 8) {
    expect(t.is_zero() && t == timex::Time{}, "a short value is the zero time", value);
    return;
  }
  if (value.size() > 25) {
    timex::Time head;
    expect(timex::parse_form_time(value.substr(0, 25), head) && head == t,
           "only the first 25 bytes of a long value count", value);
  }
  check_valid(t, value);
  check_rendering(t, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  use_zone(data[0] % kZones.size());
  check_value(fuzz::as_text(data + 1, size - 1));
  return 0;
}
