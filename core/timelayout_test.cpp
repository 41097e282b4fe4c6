#include "core/timelayout.h"

#include <gtest/gtest.h>

namespace fernwick::core {
namespace {

// Mon Jan 2 15:04:05.123456789 2006 in -07:00, the reference moment itself.
Time Reference() { return FromUnixNanos(int64_t{1136239445} * 1000000000 + 123456789); }

TEST(FormatTime, ReferenceLayouts) {
  const Zone mst = Zone::Fixed("MST", -7 * 3600);
  struct Case {
    const char* layout;
    const char* want;
  } cases[] = {
      {"2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05-07:00"},
      {"2006-01-02T15:04:05.999999999Z07:00", "2006-01-02T15:04:05.123456789-07:00"},
      {"Mon Jan _2 15:04:05 MST 2006", "Mon Jan  2 15:04:05 MST 2006"},
      {"Monday, 02-Jan-06 15:04:05 MST", "Monday, 02-Jan-06 15:04:05 MST"},
      {"3:04PM", "3:04PM"},
      {"03:04:05 pm", "03:04:05 pm"},
      {"January 2, 2006", "January 2, 2006"},
      {"2006-01-02 15:04:05.000", "2006-01-02 15:04:05.123"},
      {"15:04:05,000000", "15:04:05,123456"},
      {"15:04:05.99", "15:04:05.12"},
      {"-0700 -07 -07:00:00 Z07", "-0700 -07 -07:00:00 -07"},
      {"002 __2", "002   2"},
      {"Jant", "Jant"},
      {"_2006", "_2006"},
      {"1.05", "1.05"},  // ".05" followed by nothing is not a fraction: "05" is the seconds
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTime(Reference(), c.layout, mst), c.want) << c.layout;
}

TEST(FormatTime, UtcZonesAndTrimmedFractions) {
  const Time t = FromUnixNanos(int64_t{1700000000} * 1000000000);
  EXPECT_EQ(FormatTime(t, "2006-01-02T15:04:05.999999999Z07:00"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatTime(t, "2006-01-02T15:04:05.000-0700 MST"), "2023-11-14T22:13:20.000+0000 UTC");
  EXPECT_EQ(FormatTime(t, "MST", Zone::Fixed("", 5 * 3600 + 30 * 60)), "+0530");
  Result<Zone> berlin = Zone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.ok()) << berlin.error().message();
  EXPECT_EQ(FormatTime(t, "15:04 MST -07:00", *berlin), "23:13 CET +01:00");
  EXPECT_EQ(FormatTime(FromUnixNanos(int64_t{1690000000} * 1000000000), "15:04 MST", *berlin), "06:26 CEST");
  EXPECT_EQ(Zone::Load("Nowhere/City").error().message(), "unknown time zone Nowhere/City");
  EXPECT_EQ(Zone::Load("").value().name(), "UTC");
}

TEST(FormatTime, TheEndsOfTheNanosecondRange) {
  const char* layout = "2006-01-02 15:04:05.999999999 Mon";
  EXPECT_EQ(FormatTime(FromUnixNanos(INT64_MIN), layout), "1677-09-21 00:12:43.145224192 Tue");
  EXPECT_EQ(FormatTime(FromUnixNanos(INT64_MAX), layout), "2262-04-11 23:47:16.854775807 Fri");
  EXPECT_EQ(FormatTime(FromUnixNanos(-1), layout), "1969-12-31 23:59:59.999999999 Wed");
}

}  // namespace
}  // namespace fernwick::core
