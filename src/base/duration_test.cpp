/*
 * Table-driven tests of ParseDuration and FormatDuration. Valid spellings are checked against
 * their expected nanosecond counts. Malformed or out-of-range text is checked against the exact
 * error text. Durations must format to a given text and then parse back to the same count. Every
 * comparison goes through count(), so a mismatch prints plain integers.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace brivola::base {
namespace {

using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

TEST(DurationTest, ParsesValidForms) {
  // want is a Duration, so chrono literals in minutes, seconds or nanoseconds all convert to it
  // when the table is built.
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0s},
      {"-0", 0s},
      {"+0", 0s},
      {"0s", 0s},
      {"90s", 90s},
      {"1.5h", 90min},
      {"1h30m", 90min},
      {"300ms", 300ms},
      {"-1s", -1s},
      {"+2s", 2s},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},  // micro sign
      {"1\xCE\xBCs", 1us},  // Greek mu
      {"2h45m30.5s", 2h + 45min + 30s + 500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.000000001s", 1s + 1ns},
      {"0.3333333333333333333h", ns(1200000000000)},  // digits past a nanosecond are dropped
      {"9223372036854775807ns", ns(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", ns(std::numeric_limits<int64_t>::min())},
      {"2562047h47m16.854775807s", ns(std::numeric_limits<int64_t>::max())},
  };
  // The last three valid cases sit exactly on the int64 limits of the nanosecond count. They are
  // reached both as raw nanoseconds and as hours, minutes and fractional seconds.
  for (auto& c : cases) {
    auto [d, err] = ParseDuration(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(d.count(), Duration(c.want).count()) << c.text;
  }
}

// The overflow cases lie one nanosecond past those limits, or far beyond them. Each must give the
// same "invalid duration" text as malformed input.
TEST(DurationTest, RejectsMalformedAndOverflowingText) {
  struct Case {
    const char* text;
    const char* wantError;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1", "missing unit in duration \"1\""},
      {"1h30", "missing unit in duration \"1h30\""},
      {"10x", "unknown unit \"x\" in duration \"10x\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"1S", "unknown unit \"S\" in duration \"1S\""},
      {"1h-30m", "unknown unit \"h-\" in duration \"1h-30m\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "invalid duration \"-9223372036854775809ns\""},
      {"2562048h", "invalid duration \"2562048h\""},
      {"2562047h48m", "invalid duration \"2562047h48m\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
      {"9223372036.854775808s", "invalid duration \"9223372036.854775808s\""},
  };
  for (auto& c : cases) {
    auto [d, err] = ParseDuration(c.text);
    ASSERT_TRUE(err) << c.text << " parsed as " << d.count();
    EXPECT_EQ(err.Text(), c.wantError);
    // A failed parse must also leave the duration at zero, so no partial sum comes back with the
    // error.
    EXPECT_EQ(d.count(), 0) << c.text;
  }
}

// Each case is checked both ways: formatting must give the text, and parsing that text must give
// back the count. This includes the minimum, whose magnitude is one nanosecond larger than the
// maximum's.
TEST(DurationTest, FormatsLikeItParses) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {300ms, "300ms"},
      {2200us, "2.2ms"},
      {1s, "1s"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {90min, "1h30m0s"},
      {-1s, "-1s"},
      {-1500us, "-1.5ms"},
      {1h + 1ns, "1h0m0.000000001s"},
      {ns(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {ns(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    auto [back, err] = ParseDuration(c.want);
    EXPECT_FALSE(err) << c.want;
    EXPECT_EQ(back.count(), c.d.count()) << c.want;
  }
}

}  // namespace
}  // namespace brivola::base
