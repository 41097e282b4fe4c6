// Calendar arithmetic and zone look-ups shared by date formatting and parsing. Internal to core.
//
// Moments are Unix seconds (int64) plus nanoseconds, so that the years 0 to 9999 of date texts fit; the
// proleptic Gregorian calendar runs through all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/timelayout.h"

namespace fernwick::core::timelayout {

inline constexpr int64_t kSecondsPerDay = 86400;
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

inline constexpr std::string_view kLongMonths[] = {"January",   "February", "March",    "April",
                                                   "May",       "June",     "July",     "August",
                                                   "September", "October",  "November", "December"};
inline constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};

inline int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
inline int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

// Nanoseconds since the epoch; nullopt when they do not fit in 64 bits.
inline std::optional<int64_t> UnixNanosOf(int64_t seconds, int nanos) {
  int64_t ns;
  // Near the lower end, seconds * 10^9 alone may not fit while the sum does.
  if (seconds < 0 && nanos > 0) {
    if (__builtin_mul_overflow(seconds + 1, kNanosPerSecond, &ns) ||
        __builtin_sub_overflow(ns, kNanosPerSecond - nanos, &ns)) {
      return std::nullopt;
    }
    return ns;
  }
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nanos, &ns)) {
    return std::nullopt;
  }
  return ns;
}

bool IsLeap(int64_t year);
// Days in the month (1..12) of the year.
int DaysIn(int month, int64_t year);
// Days from 1970-01-01 to the first of the month (1..12).
int64_t DaysFromCivil(int64_t year, int month);

struct Date {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};
// The date `days` after 1970-01-01.
Date DateFromDays(int64_t days);

// The calendar fields of a moment at a zone offset.
struct Fields {
  int64_t year;
  int month;    // 1..12
  int day;      // 1..31
  int yday;     // 1..366
  int weekday;  // 0 = Sunday
  int hour;
  int minute;
  int second;
};
Fields FieldsOf(int64_t unix_seconds, int offset_seconds);

// A zone's rule at one moment: its offset and abbreviation, and the moments [begin, end) they hold for.
struct Period {
  int offset_seconds;
  std::string abbreviation;
  int64_t begin;
  int64_t end;
};

struct ZoneAccess {
  static Period Lookup(const Zone& zone, int64_t unix_seconds);
  static int Offset(const Zone& zone, int64_t unix_seconds);
  // The offset the zone gives to a time written with `abbreviation` around `unix_seconds` (read as UTC):
  // preferably an abbreviation in effect then, else any the zone has used. nullopt when it never used it.
  static std::optional<int> OffsetOfAbbreviation(const Zone& zone, std::string_view abbreviation,
                                                 int64_t unix_seconds);
};

// The moment at which the zone's clock shows the date and time; the month may lie outside 1..12 and the day
// outside the month, both normalised the calendar way. Within a gap or overlap of the zone's clock the
// offset in effect just before the change is used for the local reading.
int64_t UnixFromCivil(int64_t year, int64_t month, int64_t day, int hour, int minute, int second,
                      const Zone& zone);

// RFC 3339, four-digit year (wider years as they come), fraction only when `nanos_digits` (trailing zeros
// dropped), "Z" for offset 0.
void AppendRFC3339(std::string& out, int64_t unix_seconds, int nanos, int offset_seconds, bool nanos_digits);

// The general layout machinery, also used when the RFC 3339 fast paths do not apply.
void AppendLayout(std::string& out, int64_t unix_seconds, int nanos, const Period& zone,
                  std::string_view layout);
Result<ZonedTime> ParseLayout(std::string_view layout, std::string_view value, const Zone& location);

// The RFC 3339 fast path: a strict reading of "2006-01-02T15:04:05[.fraction](Z|±hh:mm)". nullopt when
// the text is not exactly that; the general parser then decides (and words the error).
struct RFC3339Reading {
  int64_t unix_seconds;
  int nanos;
  bool utc;  // "Z"
  int offset_seconds;
};
std::optional<RFC3339Reading> ReadRFC3339(std::string_view value);

}  // namespace fernwick::core::timelayout
