/*
 * Compares the text made from a nanosecond count with exact strings, from zero to both ends of the
 * 64-bit range.
 */
#include "framework/web/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using framework::web::duration_text;
using std::chrono::nanoseconds;

TEST(DurationText, ShortestExactDecimalWithUnit) {
  struct Case {
    int64_t ns;
    std::string text;
  };
  // Below a minute a single unit is used, so 1500 gives 1.5µs; from a minute on, lower units stay
  // even at zero, as in 1h0m0s. INT64_MIN cannot be negated in 64 bits, hence its own row.
  const std::vector<Case> cases = {
      {0, "0s"},
      {1, "1ns"},
      {512, "512ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {1001, "1.001µs"},
      {999999, "999.999µs"},
      {1000000, "1ms"},
      {1234567, "1.234567ms"},
      {1200000, "1.2ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {2000001000, "2.000001s"},
      {1500000000, "1.5s"},
      {59999999999, "59.999999999s"},
      {60000000000, "1m0s"},
      {90500000000, "1m30.5s"},
      {3600000000000, "1h0m0s"},
      {7322500000000, "2h2m2.5s"},
      {-1500, "-1.5µs"},
      {-2000000000, "-2s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(nanoseconds(c.ns)), c.text) << c.ns;
}

}  // namespace
