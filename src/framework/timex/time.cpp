#include "framework/timex/time.hpp"

#include <unistd.h>
#include <ctime>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace framework::timex {

namespace {

// From 0001-01-01T00:00:00 UTC, where Time counts from, to the Unix epoch.
constexpr int64_t kUnixToInternal = 62135596800;
constexpr int64_t kSecondsPerDay = 86400;

int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool is_leap(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int days_in_month(int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Proleptic Gregorian calendar in 400-year eras, so that negative days (year 0 and before the
// epoch) need no special case.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Wall-clock seconds of c counted from the Unix epoch as if it were UTC.
int64_t wall_seconds(const Civil& c) {
  return days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + int64_t{c.hour} * 3600 +
         int64_t{c.minute} * 60 + c.second;
}

// The local zone at an instant: its offset and abbreviation. An instant the C library cannot
// express reads as UTC.
struct LocalZone {
  int32_t offset = 0;
  const char* abbreviation = "UTC";
};

LocalZone read_local_zone(int64_t unix_sec) {
  const auto t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return {};
  return {static_cast<int32_t>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

bool same_zone(const LocalZone& a, const LocalZone& b) {
  return a.offset == b.offset && std::strcmp(a.abbreviation, b.abbreviation) == 0;
}

// localtime_r takes the C library's zone lock, which every thread rendering times queues on. So
// each thread keeps a few spans of seconds it found under one offset and abbreviation. A span
// never grows beyond an hour, and no zone changes twice within an hour, so every second
// between two readings of a span has their zone.
constexpr int64_t kLongestSpan = 3600;
constexpr std::size_t kSpans = 4;

struct ZoneSpan {
  int64_t first = 1;
  int64_t last = 0;  // empty while last < first
  LocalZone zone;
};

// Whether the environment's TZ may differ from what it was at the last call on this thread,
// without scanning the environment each time (getenv compares every entry: a list of devices
// asks about the zone a few hundred times). The environment changes only through setenv, putenv,
// unsetenv and clearenv, and each of them changes one of what is kept here: the array (a new
// one when it grows elsewhere), its length and last entry (an entry added or removed), or the
// TZ entry itself (replaced, removed, or its text written over).
class TzWatch {
 public:
  // True the first time, and whenever TZ's value is not what the last call saw.
  bool changed() {
    if (unchanged()) return false;
    char** env = environ;
    std::size_t count = 0;
    tz_at_ = kNone;
    if (env != nullptr) {
      for (; env[count] != nullptr; ++count) {
        if (tz_at_ == kNone && std::strncmp(env[count], "TZ=", 3) == 0) tz_at_ = count;
      }
    }
    env_ = env;
    count_ = count;
    last_ = count > 0 ? env[count - 1] : nullptr;
    tz_entry_ = tz_at_ != kNone ? env[tz_at_] : nullptr;
    // "\n" stands for no TZ at all, which no value of it can be.
    const std::string_view value = tz_entry_ != nullptr ? tz_entry_ + 3 : "\n";
    const bool differs = !seen_ || value != tz_;
    seen_ = true;
    tz_.assign(value);
    return differs;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  bool unchanged() const {
    char** env = environ;
    if (!seen_ || env != env_) return false;
    if (env == nullptr) return true;
    if (env[count_] != nullptr || (count_ > 0 && env[count_ - 1] != last_)) return false;
    if (tz_at_ == kNone) return true;
    return env[tz_at_] == tz_entry_ && tz_ == std::string_view(tz_entry_ + 3);
  }

  bool seen_ = false;
  char** env_ = nullptr;
  std::size_t count_ = 0;
  char* last_ = nullptr;
  std::size_t tz_at_ = kNone;
  char* tz_entry_ = nullptr;
  std::string tz_;
};

LocalZone local_zone_at(int64_t unix_sec) {
  thread_local std::array<ZoneSpan, kSpans> spans;
  thread_local std::size_t next_replaced = 0;
  // A new TZ (tests set one) is a new zone: what the spans knew no longer holds.
  thread_local TzWatch tz;
  if (tz.changed()) spans = {};
  for (const ZoneSpan& s : spans) {
    if (unix_sec >= s.first && unix_sec <= s.last) return s.zone;
  }
  const LocalZone zone = read_local_zone(unix_sec);
  for (ZoneSpan& s : spans) {
    if (s.last < s.first || !same_zone(s.zone, zone)) continue;
    const int64_t first = std::min(s.first, unix_sec);
    const int64_t last = std::max(s.last, unix_sec);
    if (last - first > kLongestSpan) continue;
    s.first = first;
    s.last = last;
    return zone;
  }
  spans[next_replaced] = ZoneSpan{unix_sec, unix_sec, zone};
  next_replaced = (next_replaced + 1) % kSpans;
  return zone;
}

// The writers below append to a std::string or to a TimeText (the same few members of each).
void add(std::string& out, const char* p, std::size_t n) {
  out.append(p, n);
}
void add(TimeText& out, const char* p, std::size_t n) {
  out.append(p, n);
}

// value >= 0, in decimal with at least width digits (at most 20).
template <class Out>
void append_padded(Out& out, int64_t value, int width) {
  char buf[20];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (end - p < width) *--p = '0';
  add(out, p, static_cast<std::size_t>(end - p));
}

// Two digits of 0 to 99 at p.
void put2(char* p, int value) {
  p[0] = static_cast<char>('0' + value / 10);
  p[1] = static_cast<char>('0' + value % 10);
}

// "." and the nanoseconds without trailing zeros; nothing for a whole second.
template <class Out>
void append_fraction(Out& out, int32_t nsec) {
  if (nsec == 0) return;
  int digits = 9;
  while (nsec % 10 == 0) {
    nsec /= 10;
    --digits;
  }
  add(out, ".", 1);
  append_padded(out, nsec, digits);
}

template <class Out>
void append_date_time(Out& out, const Civil& c, char separator) {
  if (c.year < 0) {
    add(out, "-", 1);
    append_padded(out, -c.year, 4);
  } else if (c.year > 9999) {
    append_padded(out, c.year, 4);
  } else {
    // The usual four-digit year: the fields at once.
    char buf[4];
    put2(buf, static_cast<int>(c.year / 100));
    put2(buf + 2, static_cast<int>(c.year % 100));
    add(out, buf, sizeof buf);
  }
  char rest[15] = {'-', 0, 0, '-', 0, 0, separator, 0, 0, ':', 0, 0, ':', 0, 0};
  put2(rest + 1, c.month);
  put2(rest + 4, c.day);
  put2(rest + 7, c.hour);
  put2(rest + 10, c.minute);
  put2(rest + 13, c.second);
  add(out, rest, sizeof rest);
  append_fraction(out, c.nsec);
}

// The offset in whole minutes as +hhmm or +hh:mm; seconds of an offset are dropped.
template <class Out>
void append_offset(Out& out, int32_t offset, bool colon) {
  int32_t minutes = offset / 60;
  add(out, minutes < 0 ? "-" : "+", 1);
  if (minutes < 0) minutes = -minutes;
  append_padded(out, minutes / 60, 2);
  if (colon) add(out, ":", 1);
  append_padded(out, minutes % 60, 2);
}

// ---- reading ----

bool read_digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool expect(std::string_view s, size_t pos, char c) {
  return pos < s.size() && s[pos] == c;
}

// YYYY-MM-DD at pos, a date that exists.
bool read_date(std::string_view s, size_t pos, Civil& c) {
  int year = 0;
  if (!read_digits(s, pos, 4, year) || !expect(s, pos + 4, '-') ||
      !read_digits(s, pos + 5, 2, c.month) || !expect(s, pos + 7, '-') ||
      !read_digits(s, pos + 8, 2, c.day))
    return false;
  c.year = year;
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= days_in_month(c.year, c.month);
}

// hh:mm:ss at pos, a valid time of day.
bool read_clock(std::string_view s, size_t pos, Civil& c) {
  if (!read_digits(s, pos, 2, c.hour) || !expect(s, pos + 2, ':') ||
      !read_digits(s, pos + 3, 2, c.minute) || !expect(s, pos + 5, ':') ||
      !read_digits(s, pos + 6, 2, c.second))
    return false;
  return c.hour < 24 && c.minute < 60 && c.second < 60;
}

// A fraction of a second ("." or "," and digits) at pos, when there is one; digits beyond the
// nanoseconds are read and dropped.
size_t read_fraction(std::string_view s, size_t pos, Civil& c) {
  if (pos + 1 >= s.size() || (s[pos] != '.' && s[pos] != ',') || s[pos + 1] < '0' ||
      s[pos + 1] > '9')
    return pos;
  size_t i = pos + 1;
  int32_t nsec = 0;
  int used = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (used < 9) {
      nsec = nsec * 10 + (s[i] - '0');
      ++used;
    }
  }
  for (; used < 9; ++used) nsec *= 10;
  c.nsec = nsec;
  return i;
}

// YYYY-MM-DDThh:mm:ss, an optional fraction, then "Z" or ±hh:mm, and nothing more.
bool read_rfc3339(std::string_view s, Time& out) {
  Civil c;
  if (!read_date(s, 0, c) || !expect(s, 10, 'T') || !read_clock(s, 11, c)) return false;
  size_t pos = read_fraction(s, 19, c);
  if (expect(s, pos, 'Z')) {
    if (pos + 1 != s.size()) return false;
    out = from_offset(c, 0);
    return true;
  }
  if (!expect(s, pos, '+') && !expect(s, pos, '-')) return false;
  int hours = 0;
  int minutes = 0;
  if (!read_digits(s, pos + 1, 2, hours) || !expect(s, pos + 3, ':') ||
      !read_digits(s, pos + 4, 2, minutes) || pos + 6 != s.size() || hours > 23 || minutes > 59)
    return false;
  int32_t offset = (hours * 60 + minutes) * 60;
  if (s[pos] == '-') offset = -offset;
  out = from_offset(c, offset);
  // An offset that is the local zone's at that instant reads in the local zone, so the time
  // carries the zone's abbreviation.
  if (local_zone_at(unix_seconds(out)).offset == offset) out.local = true;
  return true;
}

}  // namespace

Time now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return from_unix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Time from_local(const Civil& c) {
  // Read the zone at the wall-clock time taken as UTC, then again at the instant that gives; the
  // second reading is right except within a few hours of a change of offset, where it settles
  // gaps and repeated hours the same way every time.
  const int64_t wall = wall_seconds(c);
  const int32_t guess = local_zone_at(wall).offset;
  int64_t unix_sec = wall - guess;
  int32_t offset = local_zone_at(unix_sec).offset;
  if (offset != guess) {
    unix_sec = wall - offset;
    offset = local_zone_at(unix_sec).offset;
  }
  return Time{unix_sec + kUnixToInternal, c.nsec, offset, true};
}

Time from_offset(const Civil& c, int32_t offset) {
  return Time{wall_seconds(c) - offset + kUnixToInternal, c.nsec, offset, false};
}

Time to_local(const Time& t) {
  return Time{t.sec, t.nsec, local_zone_at(unix_seconds(t)).offset, true};
}

Civil civil(const Time& t) {
  const int64_t wall = t.sec - kUnixToInternal + t.offset;
  const int64_t days = floor_div(wall, kSecondsPerDay);
  const int64_t rest = wall - days * kSecondsPerDay;
  Civil c;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  c.nsec = t.nsec;
  return c;
}

int64_t unix_seconds(const Time& t) {
  return t.sec - kUnixToInternal;
}

Time from_unix(int64_t unix_sec, int32_t nsec) {
  return to_local(Time{unix_sec + kUnixToInternal, nsec, 0, false});
}

TimeText rfc3339(const Time& t) {
  TimeText out;
  append_date_time(out, civil(t), 'T');
  if (t.offset == 0) {
    out.append("Z", 1);
  } else {
    append_offset(out, t.offset, true);
  }
  return out;
}

std::string format_rfc3339(const Time& t) {
  return std::string(rfc3339(t).view());
}

std::string format_echo(const Time& t) {
  std::string out;
  out.reserve(48);
  append_date_time(out, civil(t), ' ');
  out += ' ';
  append_offset(out, t.offset, false);
  out += ' ';
  if (t.local) {
    out += local_zone_at(unix_seconds(t)).abbreviation;
  } else if (t.offset == 0) {
    out += "UTC";
  } else {
    // A fixed offset has no abbreviation: it is named by the offset itself.
    append_offset(out, t.offset, false);
  }
  return out;
}

bool parse_form_time(std::string_view value, Time& out) {
  const size_t len = value.size();
  if (len >= 25) return read_rfc3339(value.substr(0, 25), out);
  if (len > 0 && (value.back() == 'Z' || value.back() == 'z')) return read_rfc3339(value, out);
  Civil c;
  if (len >= 19) {
    const char separator = value.find('T') != std::string_view::npos ? 'T' : ' ';
    if (!read_date(value, 0, c) || !expect(value, 10, separator) || !read_clock(value, 11, c))
      return false;
  } else if (len >= 10) {
    if (!read_date(value, 0, c)) return false;
  } else if (len >= 8) {
    c.year = 0;
    if (!read_clock(value, 0, c)) return false;
  } else {
    out = Time{};
    return true;
  }
  out = from_local(c);
  return true;
}

}  // namespace framework::timex
