/*
 * Checks both directions of the duration text against tables and then against each other. The rows
 * gather around the places where the arithmetic could go wrong: unit boundaries, dropped zeros,
 * long fractions and the two ends of the int64 range.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace fernwick::core {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Just below a boundary the smaller unit is used, and above a second the minutes stay even when
// zero, as in "1h0m0s". The last rows differ by one nanosecond in magnitude, since the negative
// range reaches one further.
TEST(FormatDuration, CompactText) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(250), "250ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(1), "-1ns"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Units may come in any order, as in "10.5s4m". 9007199254740993 is 2^53 + 1, which a double
// cannot hold, so that row fails if the integer part ever passes through one. The last rows have
// 21 fraction digits, more than the parser accumulates; the surplus must be skipped without
// changing the scale.
TEST(ParseDuration, AcceptedTexts) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"5s", seconds(5)},
      {"-5s", -seconds(5)},
      {"+5s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xC2\xB5s", microseconds(12)},
      {"12\xCE\xBCs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"9223372036854775.807us", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + nanoseconds(48372539827)},
  };
  for (const Case& c : cases) {
    Result<Duration> r = ParseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    // Comparing counts makes a failure print plain nanoseconds.
    EXPECT_EQ(r->count(), c.want.count()) << c.text;
  }
}

// In "1.5 s" the space belongs to the unit, which runs up to the next digit or point.
// 9223372036854775808ns is 2^63, one too many without a minus sign, and the "us" row reaches the
// same sum through its fraction: 9223372036854775000 + 808. "3000000h" already fails when
// multiplied by its unit, the limit being 2562047 whole hours.
TEST(ParseDuration, RefusedTexts) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1.5 s", "time: unknown unit \" s\" in duration \"1.5 s\""},
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const Case& c : cases) {
    Result<Duration> r = ParseDuration(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // The message quotes the whole input, sign included, and shows unprintable bytes as escapes.
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalid));
  }
}

// The values cover each unit's form, among them "24h0m0s" and "-7m0.000000003s", whose fraction
// must come back to the exact nanosecond.
TEST(ParseDuration, ReadsBackWhatItFormats) {
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{123456789}, int64_t{86400} * 1000000000,
                    int64_t{-7} * 60 * 1000000000 - 3, std::numeric_limits<int64_t>::max()}) {
    Result<Duration> r = ParseDuration(FormatDuration(Duration(n)));
    ASSERT_TRUE(r.ok()) << n;
    EXPECT_EQ(r->count(), n);
  }
}

}  // namespace
}  // namespace fernwick::core
