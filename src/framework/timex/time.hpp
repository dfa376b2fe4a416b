// Points in time with the zone they read in, and the service's rules for reading and writing them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace framework::timex {

// A point in time together with the zone it reads in. Value-initialised, it is the zero time
// (year 1, 1 January, 00:00:00 UTC), which stands for a time that is not set.
struct Time {
  int64_t sec = 0;     // seconds since 0001-01-01T00:00:00 UTC
  int32_t nsec = 0;    // 0 to 999999999
  int32_t offset = 0;  // offset of its zone from UTC, in seconds east
  bool local = false;  // its zone is the process's local zone

  bool is_zero() const { return sec == 0 && nsec == 0; }
  friend bool operator==(const Time&, const Time&) = default;
};

// Wall-clock fields of a time in its own zone.
struct Civil {
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
};

// The current time in the local zone, to the nanosecond.
Time now();

// The instant whose local wall-clock time is the given one, in the local zone.
Time from_local(const Civil& c);
// The instant of the given wall-clock time at a fixed offset (seconds east of UTC).
Time from_offset(const Civil& c, int32_t offset);

// The same instant expressed in the local zone.
Time to_local(const Time& t);

// The wall-clock fields of t in its own zone.
Civil civil(const Time& t);

// Seconds since 1970-01-01T00:00:00 UTC.
int64_t unix_seconds(const Time& t);
Time from_unix(int64_t unix_sec, int32_t nsec);  // in the local zone

// A time's text without an allocation of its own: room for any year a Time holds.
class TimeText {
 public:
  std::string_view view() const { return {data_, size_}; }
  void append(const char* p, std::size_t n) {
    n = std::min(n, sizeof data_ - size_);
    std::memcpy(data_ + size_, p, n);
    size_ += n;
  }

 private:
  char data_[64] = {};
  std::size_t size_ = 0;
};

// Record rendering: YYYY-MM-DDThh:mm:ss, the fraction without trailing zeros when not zero,
// then "Z" or +hh:mm.
std::string format_rfc3339(const Time& t);
TimeText rfc3339(const Time& t);  // the same text

// Statement echo form of a time argument: "2023-01-02 10:00:00.5 +0800 CST" (fraction without
// trailing zeros, omitted when zero; offset as +hhmm; the zone abbreviation).
std::string format_echo(const Time& t);

// Form binding of a time value, chosen by its length (see the binding rules). Returns false when
// the value does not read; a value of fewer than 8 bytes gives the zero time and true.
[[nodiscard]] bool parse_form_time(std::string_view value, Time& out);

}  // namespace framework::timex
