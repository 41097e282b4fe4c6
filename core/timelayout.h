// Date layouts in the reference-moment notation: a layout is the moment Mon Jan 2 15:04:05 MST 2006
// (offset -07:00) written as the date should look, as in "2006-01-02T15:04:05.999999999Z07:00" or
// "Jan _2 15:04:05". Formatting and parsing follow the same element rules.
//
// Elements: 2006 06 (year), 01 1 Jan January (month), 02 2 _2 (day), 002 __2 (day of year), Mon Monday,
// 15 03 3 (hour), 04 4 (minute), 05 5 (second), PM pm, MST (zone abbreviation), -0700 -07:00 -07 -070000
// -07:00:00 (offset), Z0700 Z07:00 Z07 Z070000 Z07:00:00 (offset, "Z" for UTC), and fractions of a second:
// ".000" (exactly that many digits) or ".999" (up to that many, trailing zeros dropped), also with ",".
// Anything else is copied as it stands.
//
// Parsing: elements the layout lacks are taken as zero (year 0, January, day 1, midnight); a fraction of a
// second right after the seconds is accepted even when the layout has none; a text without a zone is read
// in the given location; a numeric offset that the location has at that moment keeps the location,
// another gives a fixed zone of that offset. Errors read like
//   parsing time "x" as "2006": cannot parse "x" as "2006"
//   parsing time "2023-13-01": month out of range
//   parsing time "15:04 x": extra text: " x"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/result.h"

namespace date {
class time_zone;
}

namespace fernwick::core {

namespace timelayout {
struct ZoneAccess;
}

// RFC 3339 with whole seconds, and with up to nine fraction digits (trailing zeros dropped).
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

// A time zone: UTC, the host's local zone, a zone of the operating system's database, or a fixed offset.
class Zone {
 public:
  struct Info {
    int offset_seconds = 0;  // east of UTC
    std::string abbreviation;
  };

  static const Zone& UTC();
  static Zone Local();
  // A zone of the OS database by name ("Europe/Berlin"); "" and "UTC" give UTC, "Local" the local zone.
  // Error: `unknown time zone <name>`.
  static Result<Zone> Load(std::string_view name);
  // A fixed offset; an empty name makes "MST" print the offset as digits.
  static Zone Fixed(std::string name, int offset_seconds);

  // The zone's name: "UTC", "Local", a database name, or the fixed zone's name.
  const std::string& name() const { return name_; }
  Info Lookup(Time t) const;
  bool operator==(const Zone& other) const {
    return tz_ == other.tz_ && fixed_offset_ == other.fixed_offset_ && name_ == other.name_;
  }

 private:
  friend struct timelayout::ZoneAccess;

  const date::time_zone* tz_ = nullptr;  // nullptr: fixed offset
  int fixed_offset_ = 0;
  std::string name_ = "UTC";
};

// A calendar date and clock reading.
struct CivilTime {
  int64_t year = 0;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
};

// A moment together with the zone its date and clock are read in, as parsing gives it. Its range is far
// wider than core::Time's (years 1678 to 2262): a layout without a year parses to year 0, which callers
// then move into the current year with AddDate.
class ZonedTime {
 public:
  ZonedTime() = default;  // 1970-01-01T00:00:00Z
  ZonedTime(Time t, Zone zone);
  ZonedTime(int64_t unix_seconds, int nanosecond, Zone zone)
      : seconds_(unix_seconds), nanos_(nanosecond), zone_(std::move(zone)) {}

  int64_t unix_seconds() const { return seconds_; }
  int nanosecond() const { return nanos_; }  // 0..999999999
  const Zone& zone() const { return zone_; }

  // The date and clock in the zone.
  CivilTime Civil() const;
  // The same clock reading `years`, `months` and `days` later in the zone, normalised the calendar way:
  // 31 January plus one month is 3 March (2 March in a leap year).
  ZonedTime AddDate(int years, int months, int days) const;

  bool After(Time t) const;
  bool Before(Time t) const;
  // Error (kInvalid) when the moment lies outside core::Time's range.
  Result<Time> ToTime() const;

  std::string Format(std::string_view layout) const;

 private:
  int64_t seconds_ = 0;
  int nanos_ = 0;
  Zone zone_;
};

// The time written by the layout, in the given zone.
std::string FormatTime(Time t, std::string_view layout, const Zone& zone = Zone::UTC());
void AppendTime(std::string& out, Time t, std::string_view layout, const Zone& zone = Zone::UTC());

// Reads `value` written in `layout`; a value without a zone is read in `location`.
Result<ZonedTime> ParseTime(std::string_view layout, std::string_view value, const Zone& location);

// Reads an RFC 3339 date and time with an optional fraction of up to nine digits and a "Z" or numeric
// offset, as container runtimes write them. The errors are those of ParseTime with kRFC3339Nano, and a
// moment outside core::Time's range is an error too.
Result<Time> ParseRFC3339(std::string_view value);

}  // namespace fernwick::core
