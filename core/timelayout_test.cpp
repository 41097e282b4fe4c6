/*
 * Pins down how moments become text and text becomes moments under layouts spelled with the
 * reference moment. Most checks are tables of layout, input and expected text, walked by a loop
 * that streams the failing row into the message. Formatting is checked first, then parsing, where
 * results are rendered back through `kShow` so that one string comparison covers clock, offset and
 * abbreviation. The RFC 3339 entry points are then compared with the general layout code, and
 * calendar arithmetic and the conversion to 64-bit nanoseconds come last. The tests share only
 * stateless helpers and a constant, so they can run in any order.
 */
#include "core/timelayout.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "core/timelayout_civil.h"

namespace fernwick::core {
namespace {

// Mon Jan 2 15:04:05.123456789 2006 in -07:00, the reference moment itself.
Time Reference() { return FromUnixNanos(int64_t{1136239445} * 1000000000 + 123456789); }

// Shows a parse result completely: the clock in its zone, the offset and the abbreviation.
constexpr std::string_view kShow = "2006-01-02T15:04:05.999999999 -07:00:00 MST";

// Needs a time zone database that knows the name. A failed load is recorded without stopping the
// caller, which then carries on in UTC and may report further mismatches that stem from the same
// cause.
Zone Berlin() {
  Result<Zone> z = Zone::Load("Europe/Berlin");
  // The streamed operand is evaluated only when the check fails, so `error()` is not called on a
  // successful result.
  EXPECT_TRUE(z.ok()) << z.error().message();
  return z.value_or(Zone::UTC());
}

// The moment formatted is the one layouts are written with, so a row normally returns its own
// layout. The rows that differ show a rule: `_2` pads with a space, `.000` cuts to 123, `.99`
// gives 12, `__2` pads the day of the year to three places, and `Z07` writes -07 because the
// offset is not zero.
TEST(FormatTime, ReferenceLayouts) {
  // The reference moment is 22:04:05 UTC; minus 25200 seconds it reads 15:04:05, the clock the
  // layouts spell.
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

// Uses a moment whose fields differ from the reference, so an element copied through as plain text
// would show. `Janet` stays whole because a lower-case letter follows `Jan`, while `January` is
// replaced. A lone 6 is plain text, and in `_3` the underscore is text before the hour. Day of the
// year 035 is 31 days of January plus 4.
TEST(FormatTime, ElementsOfAnotherMoment) {
  // Wed Feb 4 21:00:57.0123456 PST 2009.
  const Time t = FromUnixNanos(1233810057012345600);
  // In UTC this moment is already 5 February, 05:00:57. Eight hours earlier it is 21:00:57 on the
  // 4th, so the date and weekday must come from the shifted clock, not just the hour.
  const Zone pst = Zone::Fixed("PST", -8 * 3600);
  struct Case {
    const char* layout;
    const char* want;
  } cases[] = {
      {"Mon Jan _2 15:04:05 MST 2006", "Wed Feb  4 21:00:57 PST 2009"},
      {"Mon, 02 Jan 2006 15:04:05 -0700", "Wed, 04 Feb 2009 21:00:57 -0800"},
      {"2006-01-02T15:04:05.999999999Z07:00", "2009-02-04T21:00:57.0123456-08:00"},
      {"Jan _2 15:04:05.000000000", "Feb  4 21:00:57.012345600"},
      {"3pm 3PM", "9pm 9PM"},
      {"06 01 02", "09 02 04"},
      {"Hi Janet, the Month is January", "Hi Janet, the Month is February"},
      {"Jan  2 002 __2 2", "Feb  4 035  35 4"},
      {"2006 6 06 _6 __6 ___6", "2009 6 09 _6 __6 ___6"},
      {"Jan January 1 01 _1", "Feb February 2 02 _2"},
      {"15 3 03 _3", "21 9 09 _9"},
      {"4 04 _4 5 05", "0 00 _0 57 57"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTime(t, c.layout, pst), c.want) << c.layout;

  // Hour 0 has to print as 12 on a twelve-hour clock, with AM; a plain remainder by 12 would give
  // 0.
  EXPECT_EQ(FormatTime(FromUnixNanos(0), "3:04PM 03:04PM"), "12:00AM 12:00AM");
  // The braces make the product 64-bit: 12 * 3600 * 1000000000 is far beyond a 32-bit int. Noon is
  // the other reading that shows 12, now with PM.
  EXPECT_EQ(FormatTime(FromUnixNanos(int64_t{12} * 3600 * 1000000000), "3:04PM"), "12:00PM");
}

TEST(FormatTime, UtcZonesAndTrimmedFractions) {
  const Time t = FromUnixNanos(int64_t{1700000000} * 1000000000);
  // A fraction written with nines drops trailing zeros, and with nothing left the point goes too.
  // A zero offset under `Z07:00` becomes the single letter Z.
  EXPECT_EQ(FormatTime(t, "2006-01-02T15:04:05.999999999Z07:00"), "2023-11-14T22:13:20Z");
  // Zeros in the layout keep their three digits even for a whole second, and `-0700` without the Z
  // writes a zero offset as +0000.
  EXPECT_EQ(FormatTime(t, "2006-01-02T15:04:05.000-0700 MST"), "2023-11-14T22:13:20.000+0000 UTC");
  EXPECT_EQ(FormatTime(t, "MST", Zone::Fixed("", 5 * 3600 + 30 * 60)), "+0530");
  const Zone berlin = Berlin();
  // The zone is looked up for the moment being formatted: November gives 22:13 plus one hour as
  // CET, and the July moment below gives 04:26 plus two hours as CEST.
  EXPECT_EQ(FormatTime(t, "15:04 MST -07:00", berlin), "23:13 CET +01:00");
  EXPECT_EQ(FormatTime(FromUnixNanos(int64_t{1690000000} * 1000000000), "15:04 MST", berlin), "06:26 CEST");
  // One nanosecond before the epoch must split into second -1 and nanosecond 999999999. Division
  // rounding toward zero would give second 0 and a negative fraction.
  EXPECT_EQ(FormatTime(FromUnixNanos(-1), kRFC3339Nano), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Zone::Load("Nowhere/City").error().message(), "unknown time zone Nowhere/City");
  EXPECT_EQ(Zone::Load("").value().name(), "UTC");
}

TEST(FormatTime, TheEndsOfTheNanosecondRange) {
  const char* layout = "2006-01-02 15:04:05.999999999 Mon";
  // INT64_MIN splits by rounding down into second -9223372037 and nanosecond 145224192, which is
  // why the fraction is not simply the last nine digits of the number.
  EXPECT_EQ(FormatTime(FromUnixNanos(INT64_MIN), layout), "1677-09-21 00:12:43.145224192 Tue");
  // On the positive side the split is direct: second 9223372036 and nanosecond 854775807.
  EXPECT_EQ(FormatTime(FromUnixNanos(INT64_MAX), layout), "2262-04-11 23:47:16.854775807 Fri");
  EXPECT_EQ(FormatTime(FromUnixNanos(-1), layout), "1969-12-31 23:59:59.999999999 Wed");
}

// `2006` writes at least four digits with the sign in front, so -1 gives -0001, and grows when the
// year is longer. `06` takes the last two digits of the magnitude, so -10001 gives 01 and 10000
// gives 00.
TEST(FormatTime, YearsOutsideFourDigits) {
  struct Case {
    int64_t year;
    const char* want;
  } cases[] = {{-10001, "-10001-01-01 01"}, {-1, "-0001-01-01 01"},  {0, "0000-01-01 00"},
               {9, "0009-01-01 09"},        {9999, "9999-01-01 99"}, {10000, "10000-01-01 00"}};
  for (const Case& c : cases) {
    // Built from whole seconds because these years lie outside what 64-bit nanoseconds can hold.
    const ZonedTime t(timelayout::DaysFromCivil(c.year, 1) * timelayout::kSecondsPerDay, 0, Zone::UTC());
    EXPECT_EQ(t.Format("2006-01-02 06"), c.want) << c.year;
  }
}

// Some rows need tracing. 02:30 on 26 March 2023 is skipped in Berlin; taken at +01:00 it is 01:30
// UTC, which the zone shows as 03:30 CEST. The doubled 02:30 in October resolves to the later one,
// CET. Noon labelled CEST in January is 10:00 UTC, hence 11:00 CET. An abbreviation the location
// does not know, such as EST in Berlin, is kept with offset zero. Two-digit years from 69 mean
// 19xx, up to 68 mean 20xx.
TEST(ParseTime, Layouts) {
  const Zone berlin = Berlin();
  struct Case {
    std::string_view layout;
    const char* value;
    const Zone* location;  // UTC when null
    const char* want;      // the result in kShow
  } cases[] = {
      {"Mon Jan _2 15:04:05 2006", "Thu Feb  4 21:00:57 2010", nullptr, "2010-02-04T21:00:57 +00:00:00 UTC"},
      // Spaces may vary, names ignore case, the weekday is only checked.
      {"Mon Jan _2 15:04:05 2006", "thu FEB 4    21:00:57   2010", nullptr,
       "2010-02-04T21:00:57 +00:00:00 UTC"},
      {"Mon Jan _2 15:04:05 2006", "Sun Feb 14 21:00:57 2010", nullptr, "2010-02-14T21:00:57 +00:00:00 UTC"},
      // A fraction after the seconds is read even when the layout has none; ',' and '.' both separate.
      {"2006-01-02 15:04:05", "2010-02-04 21:00:57.0123", nullptr, "2010-02-04T21:00:57.0123 +00:00:00 UTC"},
      {"Mon Jan _2 15:04:05,000 2006", "Thu Feb  4 21:00:57.012 2010", nullptr,
       "2010-02-04T21:00:57.012 +00:00:00 UTC"},
      {"15:04:05.999", "21:00:57", nullptr, "0000-01-01T21:00:57 +00:00:00 UTC"},
      {"15:04:05.999", "21:00:57.123456789123", nullptr, "0000-01-01T21:00:57.123456789 +00:00:00 UTC"},
      {"2006.01.02.15.04.05.00", "2010.02.04.21.00.57.01", nullptr, "2010-02-04T21:00:57.01 +00:00:00 UTC"},
      // Elements the layout lacks: year 0, January, day 1, midnight.
      {"3:04PM", "9:30PM", nullptr, "0000-01-01T21:30:00 +00:00:00 UTC"},
      {"Jan _2 15:04:05", "Dec 31 23:59:59", nullptr, "0000-12-31T23:59:59 +00:00:00 UTC"},
      {"Jan _2 15:04:05", "Feb 29 01:02:03", nullptr, "0000-02-29T01:02:03 +00:00:00 UTC"},  // year 0 leaps
      {"2006", "2021", nullptr, "2021-01-01T00:00:00 +00:00:00 UTC"},
      // Twelve-hour clocks.
      {"03:04:05 pm", "12:00:00 am", nullptr, "0000-01-01T00:00:00 +00:00:00 UTC"},
      {"3:04 PM", "12:15 PM", nullptr, "0000-01-01T12:15:00 +00:00:00 UTC"},
      {"3:04 PM", "0:15 PM", nullptr, "0000-01-01T12:15:00 +00:00:00 UTC"},
      // Day of the year, padded days, two-digit years.
      {"2006-002 15:04:05", "2010-035 21:00:57", nullptr, "2010-02-04T21:00:57 +00:00:00 UTC"},
      {"2006-002", "2020-060", nullptr, "2020-02-29T00:00:00 +00:00:00 UTC"},
      {"2006 __2", "2021   5", nullptr, "2021-01-05T00:00:00 +00:00:00 UTC"},
      {"200600204", "201003504", nullptr, "2010-02-04T00:04:00 +00:00:00 UTC"},  // 002, then minutes
      {"06-01-02", "69-01-01", nullptr, "1969-01-01T00:00:00 +00:00:00 UTC"},
      {"06-01-02", "68-01-01", nullptr, "2068-01-01T00:00:00 +00:00:00 UTC"},
      {"15:04_20060102", "14:38_20150618", nullptr, "2015-06-18T14:38:00 +00:00:00 UTC"},
      // Zones written in the text.
      {"Mon Jan 02 15:04:05 -0700 2006", "Thu Feb 04 21:00:57 -0800 2010", nullptr,
       "2010-02-04T21:00:57 -08:00:00 -0800"},
      {"Mon Jan _2 15:04:05 MST 2006", "Thu Feb  4 21:00:57 PST 2010", nullptr,
       "2010-02-04T21:00:57 +00:00:00 PST"},
      {"Mon Jan _2 15:04:05 MST 2006", "Fri Feb  5 05:00:57 GMT-8 2010", nullptr,
       "2010-02-05T05:00:57 -08:00:00 GMT-8"},
      {"2006-01-02T15:04:05-07:00:00", "1871-01-01T05:33:02+00:34:08", nullptr,
       "1871-01-01T05:33:02 +00:34:08 +0034"},
      {"2006-01-02T15:04:05Z07", "1871-01-01T05:33:02-02", nullptr, "1871-01-01T05:33:02 -02:00:00 -0200"},
      {kRFC3339, "2010-02-04T21:00:57Z", &berlin, "2010-02-04T21:00:57 +00:00:00 UTC"},
      {kRFC3339, "2010-02-04T21:00:57,5+24:00", nullptr, "2010-02-04T21:00:57.5 +24:00:00 +2400"},
      // The location: texts without a zone, offsets it has then, abbreviations it has used.
      {"2006-01-02 15:04:05", "2023-07-01 12:00:00", &berlin, "2023-07-01T12:00:00 +02:00:00 CEST"},
      {"2006-01-02 15:04:05 -0700", "2023-07-01 12:00:00 +0200", &berlin,
       "2023-07-01T12:00:00 +02:00:00 CEST"},
      {"2006-01-02 15:04:05 -0700", "2023-07-01 12:00:00 +0100", &berlin,
       "2023-07-01T12:00:00 +01:00:00 +0100"},
      {kRFC3339Nano, "2023-07-01T12:00:00.5+02:00", &berlin, "2023-07-01T12:00:00.5 +02:00:00 CEST"},
      {"2006-01-02 15:04 MST", "2023-01-15 12:00 CET", &berlin, "2023-01-15T12:00:00 +01:00:00 CET"},
      // An abbreviation not in effect then still gives its offset; the clock is then read in the zone.
      {"2006-01-02 15:04 MST", "2023-01-15 12:00 CEST", &berlin, "2023-01-15T11:00:00 +01:00:00 CET"},
      {"2006-01-02 15:04 MST", "2023-01-15 12:00 EST", &berlin, "2023-01-15T12:00:00 +00:00:00 EST"},
      // A clock reading skipped by the spring change, and one shown twice in autumn.
      {"2006-01-02 15:04", "2023-03-26 02:30", &berlin, "2023-03-26T03:30:00 +02:00:00 CEST"},
      {"2006-01-02 15:04", "2023-10-29 02:30", &berlin, "2023-10-29T02:30:00 +01:00:00 CET"},
  };
  for (const Case& c : cases) {
    const Result<ZonedTime> t = ParseTime(c.layout, c.value, c.location ? *c.location : Zone::UTC());
    // Stops the test at the first row that fails to parse, because the next line dereferences the
    // result.
    ASSERT_TRUE(t.ok()) << c.layout << " " << c.value << ": " << t.error().message();
    EXPECT_EQ(t->Format(kShow), c.want) << c.layout << " " << c.value;
  }
}

// Messages have two forms. Text that does not fit an element quotes the layout, the unread
// remainder and that element; text that fits but is out of range, contradictory or left over gives
// only the value and the reason. Reading stops at the first mismatch, so the first row reports
// `Mon` and not its second 60. For 4 February, day-of-year 034 is 3 February and conflicts with
// the day, while 004 is in January and conflicts with the month.
TEST(ParseTime, Errors) {
  struct Case {
    std::string_view layout;
    const char* value;
    const char* want;
  } cases[] = {
      {"Mon Jan _2 15:04:05 2006", "Feb  4 21:00:60 2010",
       R"(parsing time "Feb  4 21:00:60 2010" as "Mon Jan _2 15:04:05 2006": cannot parse "Feb  4 21:00:60 2010" as "Mon")"},
      {"Mon Jan _2 15:04:05 2006", "Thu Feb  4 21:00:57 @2010",
       R"(parsing time "Thu Feb  4 21:00:57 @2010" as "Mon Jan _2 15:04:05 2006": cannot parse "@2010" as "2006")"},
      {"Mon Jan _2 15:04:05 2006", "Thu Feb  4 21:00:60 2010",
       R"(parsing time "Thu Feb  4 21:00:60 2010": second out of range)"},
      {"Mon Jan _2 15:04:05 2006", "Thu Feb  4 21:61:57 2010",
       R"(parsing time "Thu Feb  4 21:61:57 2010": minute out of range)"},
      {"Mon Jan _2 15:04:05 2006", "Thu Feb  4 24:00:00 2010",
       R"(parsing time "Thu Feb  4 24:00:00 2010": hour out of range)"},
      {"01-02", "13-01", R"(parsing time "13-01": month out of range)"},
      {"01-02", "00-01", R"(parsing time "00-01": month out of range)"},
      {"Mon Jan _2 15:04:05 2006", "Thu Feb 29 21:00:57 2010",
       R"(parsing time "Thu Feb 29 21:00:57 2010": day out of range)"},
      {"Jan _2", "Apr 31", R"(parsing time "Apr 31": day out of range)"},
      {"Jan _2", "Dec 00", R"(parsing time "Dec 00": day out of range)"},
      {"Jan _2 15:04:05.000000000", "Dec  7 11:22:01.000000",
       R"(parsing time "Dec  7 11:22:01.000000" as "Jan _2 15:04:05.000000000": cannot parse ".000000" as ".000000000")"},
      {"Jan _2 15:04:05.000000000", "Dec  7 11:22:01.0000000000",
       R"(parsing time "Dec  7 11:22:01.0000000000": extra text: "0")"},
      {"Mon Jan _2 15:04:05.000 2006", "Thu Feb  4 23:00:59.-123 2010",
       R"(parsing time "Thu Feb  4 23:00:59.-123 2010": fractional second out of range)"},
      {kRFC3339, "2006-01-02T15:04:05Z07:00",
       R"(parsing time "2006-01-02T15:04:05Z07:00": extra text: "07:00")"},
      {kRFC3339, "2006-01-02T15:04_abc",
       R"(parsing time "2006-01-02T15:04_abc" as "2006-01-02T15:04:05Z07:00": cannot parse "_abc" as ":")"},
      {kRFC3339, "2006-01-02T15:04:05_abc",
       R"(parsing time "2006-01-02T15:04:05_abc" as "2006-01-02T15:04:05Z07:00": cannot parse "_abc" as "Z07:00")"},
      {kRFC3339, "2010-02-04T21:00:67.012345678-08:00",
       R"(parsing time "2010-02-04T21:00:67.012345678-08:00": second out of range)"},
      {kRFC3339, "2010-02-04T21:00:07+25:00",
       R"(parsing time "2010-02-04T21:00:07+25:00": time zone offset hour out of range)"},
      {"Jan _2 002 2006", "Feb  4 034 2006",
       R"(parsing time "Feb  4 034 2006": day-of-year does not match day)"},
      {"Jan _2 002 2006", "Feb  4 004 2006",
       R"(parsing time "Feb  4 004 2006": day-of-year does not match month)"},
      {"2006-002", "2019-366", R"(parsing time "2019-366": day-of-year out of range)"},
      {"3PM", "3XM", R"(parsing time "3XM" as "3PM": cannot parse "XM" as "PM")"},
      {"_2 Jan 06 15:04 MST", "4 --- 00 00:00 GMT",
       R"(parsing time "4 --- 00 00:00 GMT" as "_2 Jan 06 15:04 MST": cannot parse "--- 00 00:00 GMT" as "Jan")"},
      {"01 MST", "0 MST", R"(parsing time "0 MST" as "01 MST": cannot parse "0 MST" as "01")"},
      {"15:04 MST", "10:00 Pacific",
       R"(parsing time "10:00 Pacific" as "15:04 MST": cannot parse "Pacific" as "MST")"},
      // Quoting in the message: escapes for quotes, bytes of other characters in hexadecimal.
      {"\"2006-01-02T15:04:05Z07:00\"", "0",
       R"(parsing time "0" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "0" as "\"")"},
      {"2006", "\xe2\x98\xba\n",
       R"(parsing time "\xe2\x98\xba\x0a" as "2006": cannot parse "\xe2\x98\xba\x0a" as "2006")"},
  };
  for (const Case& c : cases) {
    const Result<ZonedTime> t = ParseTime(c.layout, c.value, Zone::UTC());
    // Should a row parse after all, the message shows what it produced; that operand is evaluated
    // only then, when a value exists.
    ASSERT_FALSE(t.ok()) << c.layout << " " << c.value << " gave " << t->Format(kShow);
    EXPECT_EQ(t.error().message(), c.want);
    EXPECT_TRUE(t.error().Is(ErrorKind::kInvalid));
  }
}

// Offsets are subtracted to reach UTC: 18:04:33.5 at +02:00 is 16:04:33.5, and 11:34:33 at -04:30
// is 16:04:33.
TEST(ParseRFC3339, FractionsZonesAndRange) {
  struct Case {
    const char* value;
    int64_t want_nanos;  // since the epoch
  } cases[] = {
      {"2021-09-29T16:04:33Z", 1632931473000000000},
      {"2021-09-29T16:04:33.000000001Z", 1632931473000000001},
      {"2021-09-29T16:04:33.1Z", 1632931473100000000},
      {"2021-09-29T16:04:33.0123456789Z", 1632931473012345678},  // past nine digits: cut, not rounded
      {"2021-09-29T16:04:33.9999999999999999Z", 1632931473999999999},
      {"2021-09-29T18:04:33.5+02:00", 1632931473500000000},
      {"2021-09-29T11:34:33-04:30", 1632931473000000000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999999999Z", -1},
  };
  for (const Case& c : cases) {
    const Result<Time> t = ParseRFC3339(c.value);
    ASSERT_TRUE(t.ok()) << c.value << ": " << t.error().message();
    EXPECT_EQ(UnixNanos(*t), c.want_nanos) << c.value;
  }
  // The zone is mandatory. The text runs out after the seconds, so the unread remainder in the
  // message is empty.
  EXPECT_EQ(
      ParseRFC3339("2021-09-29T16:04:33").error().message(),
      R"(parsing time "2021-09-29T16:04:33" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "" as "Z07:00")");
  // A well-formed text can still fail: year 1 parses but does not fit 64-bit nanoseconds, so the
  // error is about range and not layout.
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z").error().message(),
            "time 0001-01-01T00:00:00Z is outside the range of 1678 to 2262");
  // Letter case is ignored for month and weekday names, but not for the T between date and time.
  EXPECT_FALSE(ParseRFC3339("2021-09-29t16:04:33Z").ok());
  // 2021 is not a leap year, so 29 February is refused even though its digits fit.
  EXPECT_FALSE(ParseRFC3339("2021-02-29T16:04:33Z").ok());
  EXPECT_EQ(
      ParseRFC3339("garbage").error().message(),
      R"(parsing time "garbage" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "garbage" as "2006")");
}

// The RFC 3339 shortcuts must agree with the general layout machinery wherever they apply.
TEST(ParseRFC3339, FastPathsAgreeWithLayouts) {
  // Covers the Z form, a negative offset with minutes (-16200 seconds is -04:30) and a zone whose
  // offset depends on the moment.
  const Zone zones[] = {Zone::UTC(), Zone::Fixed("", -(4 * 3600 + 30 * 60)), Berlin()};
  // Includes both ends of the range and a moment just below zero, where splitting into seconds is
  // easiest to get wrong. The minimum is written as a subtraction because its magnitude does not
  // fit a signed 64-bit literal.
  const int64_t moments[] = {0,
                             -1,
                             1632931473012345678,
                             951782400000000000 /* 2000-02-29 */,
                             -9223372036854775807 - 1,
                             9223372036854775807};
  for (const Zone& zone : zones) {
    for (const int64_t ns : moments) {
      const Time t = FromUnixNanos(ns);
      for (const std::string_view layout : {kRFC3339, kRFC3339Nano}) {
        // Must start empty for each layout, since `AppendLayout` adds to what the string already
        // holds.
        std::string general;
        const ZonedTime z(t, zone);
        // Calls the layout code directly with the offset in effect at that second, so that
        // `FormatTime` below is compared with an independently reached result.
        timelayout::AppendLayout(general, z.unix_seconds(), z.nanosecond(),
                                 timelayout::ZoneAccess::Lookup(zone, z.unix_seconds()), layout);
        const std::string fast = FormatTime(t, layout, zone);
        EXPECT_EQ(fast, general) << ns;

        const Result<ZonedTime> slow = timelayout::ParseLayout(layout, fast, zone);
        const Result<ZonedTime> quick = ParseTime(layout, fast, zone);
        // Both results are dereferenced below, so a failure of either one ends the test here.
        ASSERT_TRUE(slow.ok() && quick.ok()) << fast;
        // The two parses are compared with each other, not with `z`, because the text may have
        // lost the fraction or the seconds of the offset.
        EXPECT_EQ(quick->unix_seconds(), slow->unix_seconds()) << fast;
        EXPECT_EQ(quick->nanosecond(), slow->nanosecond()) << fast;
        // Equal seconds do not imply equal zones: the same instant can carry different offsets or
        // names, so the zone needs its own check.
        EXPECT_EQ(quick->zone(), slow->zone()) << fast;
        // Offsets with seconds (local mean times) are cut to minutes in RFC 3339.
        if (layout == kRFC3339Nano && zone.Lookup(t).offset_seconds % 60 == 0) {
          // The full round trip holds only for the layout with a fraction. Berlin in 1677 is on
          // local mean time, 3208 seconds ahead; 3208 % 60 is 28, so that moment is skipped.
          EXPECT_EQ(UnixNanos(ParseRFC3339(fast).value()), ns) << fast;
        }
      }
    }
  }
}

// A day that the target month lacks runs over into the next one. 31 January 2023 plus a month is
// 31 February, three days past the 28th, so 3 March; in leap year 2024 it is 2 March. Minus 13
// months from January 2024 crosses two year boundaries to December 2022.
TEST(ZonedTime, AddDateNormalisesTheCalendarWay) {
  auto parse = [](const char* value, const Zone& zone) {
    return ParseTime("2006-01-02 15:04", value, zone).value();
  };
  const Zone berlin = Berlin();
  struct Case {
    const char* from;
    int years, months, days;
    const char* want;
  } cases[] = {
      {"2023-01-31 10:00", 0, 1, 0, "2023-03-03 10:00"},   {"2024-01-31 10:00", 0, 1, 0, "2024-03-02 10:00"},
      {"2024-02-29 10:00", 1, 0, 0, "2025-03-01 10:00"},   {"2024-03-01 10:00", 0, 0, -1, "2024-02-29 10:00"},
      {"2024-01-15 10:00", 0, -13, 0, "2022-12-15 10:00"}, {"2023-12-31 23:59", 0, 0, 1, "2024-01-01 23:59"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.from, Zone::UTC()).AddDate(c.years, c.months, c.days).Format("2006-01-02 15:04"),
              c.want)
        << c.from;
  }
  // A day across the spring change keeps the clock reading: 23 hours pass.
  const ZonedTime before = parse("2023-03-25 12:00", berlin);
  // Noon on the 25th is 11:00 UTC, noon on the 26th is 10:00 UTC. Adding 86400 seconds instead
  // would show 13:00.
  const ZonedTime after = before.AddDate(0, 0, 1);
  EXPECT_EQ(after.Format(kShow), "2023-03-26T12:00:00 +02:00:00 CEST");
  EXPECT_EQ(after.unix_seconds() - before.unix_seconds(), 23 * 3600);
}

TEST(ZonedTime, FillsTheYearOfATextWithoutOne) {
  // A syslog-style stamp of 31 December read on 1 January lies in the previous year.
  const Zone berlin = Berlin();
  // In UTC this is still 23:30 on 31 December 2023; only in Berlin has 2024 begun.
  const Time now = ParseRFC3339("2024-01-01T00:30:00+01:00").value();
  ZonedTime t = ParseTime("Jan _2 15:04:05", "Dec 31 23:59:59", berlin).value();
  // The next step adds the current year as a number of years, which gives the right year only when
  // starting from 0.
  ASSERT_EQ(t.Civil().year, 0);
  // The year is taken from the Berlin clock, 2024, giving a stamp at the end of 2024. That lies
  // after `now`, which signals that the stamp belongs to the year before.
  t = t.AddDate(static_cast<int>(ZonedTime(now, berlin).Civil().year), 0, 0);
  ASSERT_TRUE(t.After(now));
  t = t.AddDate(-1, 0, 0);
  // One step back suffices: 23:59:59 on 31 December 2023 is 30 minutes and 1 second before `now`.
  EXPECT_FALSE(t.After(now));
  // The conversion can succeed only now that the year is filled in, as year 0 is outside the range
  // of `Time`. The offset is +01:00 because it belongs to the final date.
  EXPECT_EQ(FormatTime(t.ToTime().value(), kRFC3339, berlin), "2023-12-31T23:59:59+01:00");

  // The fields are read in the value's own zone, so the hour stays 12 and does not become 10 as in
  // UTC.
  const CivilTime c = ParseTime(kRFC3339Nano, "2023-07-01T12:34:56.789+02:00", berlin)->Civil();
  // The outer parentheses are needed: the preprocessor does not treat braces as grouping and would
  // split the macro arguments at the commas.
  EXPECT_EQ((std::tuple{c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond}),
            (std::tuple{int64_t{2023}, 7, 1, 12, 34, 56, 789000000}));
}

TEST(ZonedTime, ToTimeRefusesMomentsOutsideItsRange) {
  const ZonedTime year0 = ParseTime("15:04", "10:00", Zone::UTC()).value();
  EXPECT_EQ(year0.ToTime().error().message(),
            "time 0000-01-01T10:00:00Z is outside the range of 1678 to 2262");
  // Comparison works without converting to `Time`, so a value too early for that type can still be
  // ordered against its earliest moment.
  EXPECT_TRUE(year0.Before(FromUnixNanos(INT64_MIN)));
  const ZonedTime last(FromUnixNanos(INT64_MAX), Zone::UTC());
  EXPECT_EQ(UnixNanos(last.ToTime().value()), INT64_MAX);
  // 854775808 is still a valid nanosecond within the second, but the combined count would be
  // INT64_MAX plus one. The conversion has to refuse it, not wrap to a negative number.
  EXPECT_FALSE(ZonedTime(last.unix_seconds(), last.nanosecond() + 1, Zone::UTC()).ToTime().ok());
}

}  // namespace
}  // namespace fernwick::core
