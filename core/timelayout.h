// Date layouts in the reference-moment notation: a layout is the moment Mon Jan 2 15:04:05 MST 2006
// (offset -07:00) written as the date should look, as in "2006-01-02T15:04:05.999999999Z07:00" or
// "Jan _2 15:04:05". Formatting and parsing follow the same element rules.
//
// Elements: 2006 06 (year), 01 1 Jan January (month), 02 2 _2 (day), 002 __2 (day of year), Mon Monday,
// 15 03 3 (hour), 04 4 (minute), 05 5 (second), PM pm, MST (zone abbreviation), -0700 -07:00 -07 -070000
// -07:00:00 (offset), Z0700 Z07:00 Z07 Z070000 Z07:00:00 (offset, "Z" for UTC), and fractions of a second:
// ".000" (exactly that many digits) or ".999" (up to that many, trailing zeros dropped), also with ",".
// Anything else is copied as it stands.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace date {
class time_zone;
}

namespace fernwick::core {

// A time zone: UTC, the host's local zone, a zone of the operating system's database, or a fixed offset.
class Zone {
 public:
  struct Info {
    int offset_seconds = 0;  // east of UTC
    std::string abbreviation;
  };

  static Zone UTC();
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
  const date::time_zone* tz_ = nullptr;  // nullptr: fixed offset
  int fixed_offset_ = 0;
  std::string name_ = "UTC";
};

// The time written by the layout, in the given zone.
std::string FormatTime(Time t, std::string_view layout, const Zone& zone = Zone::UTC());
void AppendTime(std::string& out, Time t, std::string_view layout, const Zone& zone = Zone::UTC());

}  // namespace fernwick::core
