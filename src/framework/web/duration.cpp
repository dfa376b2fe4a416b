#include "framework/web/duration.hpp"

#include <cstdint>

namespace framework::web {
namespace {

// Appends v / 10^prec as "." and the fraction digits without trailing zeros (nothing when the
// fraction is 0); gives the integer part.
uint64_t append_fraction(std::string& reversed, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) reversed.push_back(digit);
    v /= 10;
  }
  if (print) reversed.push_back('.');
  return v;
}

void append_integer(std::string& reversed, uint64_t v) {
  do {
    reversed.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  const bool negative = count < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  if (u == 0) return "0s";

  // Built from the end, then turned round.
  std::string r;
  r.reserve(24);
  if (u < 1'000'000'000) {
    int prec = 0;
    if (u < 1'000) {
      r.append("sn");
    } else if (u < 1'000'000) {
      prec = 3;
      r.append("s\xb5\xc2");  // "µs" backwards, byte by byte
    } else {
      prec = 6;
      r.append("sm");
    }
    u = append_fraction(r, u, prec);
    append_integer(r, u);
  } else {
    r.push_back('s');
    u = append_fraction(r, u, 9);
    append_integer(r, u % 60);
    u /= 60;
    if (u > 0) {
      r.push_back('m');
      append_integer(r, u % 60);
      u /= 60;
      if (u > 0) {
        r.push_back('h');
        append_integer(r, u);
      }
    }
  }
  if (negative) r.push_back('-');
  return std::string(r.rbegin(), r.rend());
}

}  // namespace framework::web
