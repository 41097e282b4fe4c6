/*
 * Converts between moments and calendar readings in a time zone, and reads and writes them as
 * text. Moments are split with floor division into whole seconds and nanoseconds from 0 to
 * 999,999,999, also before 1970. ZoneAccess supplies the offset in force: a zone without a tz_
 * pointer has one fixed offset, the others ask date/tz. FieldsOf and UnixFromCivil do the calendar
 * arithmetic in both directions. RFC 3339 text takes a path of its own, and other layouts go
 * through AppendLayout and ParseLayout.
 */
#include "core/timelayout.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <vector>

#include "core/mutex.h"
#include "core/timelayout_civil.h"

namespace fernwick::core {
namespace timelayout {
namespace {

constexpr int64_t kMinSeconds = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max();
// The zone database is asked only about moments within about 300,000 years of 1970; beyond that the
// rule at the edge applies, and date/tz's own arithmetic stays far from overflowing.
constexpr int64_t kZoneQueryLimit = int64_t{10'000'000'000'000};

// Widens date/tz's "forever" ends to ours.
int64_t Edge(date::sys_seconds s) {
  if (s == date::sys_seconds::min()) return kMinSeconds;
  if (s == date::sys_seconds::max()) return kMaxSeconds;
  return s.time_since_epoch().count();
}

date::sys_info ZoneInfo(const date::time_zone* tz, int64_t unix_seconds) {
  const int64_t clamped = std::clamp(unix_seconds, -kZoneQueryLimit, kZoneQueryLimit);
  return tz->get_info(date::sys_seconds(std::chrono::seconds(clamped)));
}

// One name can occur several times in a zone's list, each time with another offset.
struct Abbreviation {
  std::string name;
  int offset_seconds;
};

// Every abbreviation a database zone has used, in order of first use, found once per zone by walking its
// transitions.
const std::vector<Abbreviation>& AbbreviationsOf(const date::time_zone* tz) {
  static Mutex mu;
  // Map nodes do not move on insertion and a list is not changed once filled, so the returned
  // reference stays valid after the lock is released. The map is never destroyed, which keeps it
  // usable during program exit.
  static auto* cache = new std::map<const date::time_zone*, std::vector<Abbreviation>>();
  MutexLock lock(mu);
  auto [it, inserted] = cache->try_emplace(tz);
  if (!inserted) return it->second;
  std::vector<Abbreviation>& list = it->second;
  const date::sys_seconds stop = date::sys_days(date::year(2100) / 1 / 1);
  date::sys_info info = tz->get_info(date::sys_days(date::year(1800) / 1 / 1));
  for (int steps = 0; steps < 5000; steps++) {
    const int offset = static_cast<int>(info.offset.count());
    const bool known = std::any_of(list.begin(), list.end(), [&](const Abbreviation& a) {
      return a.name == info.abbrev && a.offset_seconds == offset;
    });
    if (!known) list.push_back({info.abbrev, offset});
    // A zone whose rules repeat yearly has no last transition, so the walk stops at 2100. A period
    // without an end has no successor to ask for.
    if (info.end >= stop || info.end == date::sys_seconds::max()) break;
    // A period excludes its end, so that second already belongs to the next one.
    info = tz->get_info(info.end);
  }
  return list;
}

}  // namespace

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, as it indexes the table directly.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The civil-from-days and days-from-civil algorithms of the proleptic Gregorian calendar, counted in
// 400-year eras starting on 1 March so that the leap day falls at the end of each year.
int64_t DaysFromCivil(int64_t year, int month) {
  // January and February count as the last months of the previous year.
  const int64_t y = year - (month <= 2);
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // The days before the month, counted from 1 March: March gives 0, April (153 + 2) / 5 = 31, and
  // January 306.
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For January 1970, y is 1969, era 4, yoe 369 and doe 135080; 4 * 146097 + 135080 - 719468 = 0,
  // the first day of Unix time.
  return era * 146097 + doe - 719468;
}

Date DateFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  // Within an era everything fits in 32 bits, which keeps the divisions cheap.
  const uint32_t doe = static_cast<uint32_t>(z - era * 146097);
  // Takes the leap days out before dividing by 365. Day 0 has doe 135080, and (135080 - 92 + 3 -
  // 0) / 365 gives year 369 of the era.
  const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint32_t mp = (5 * doy + 2) / 153;
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the civil year that follows the March-based one.
  return Date{yoe + era * 400 + (month <= 2), month, static_cast<int>(doy - (153 * mp + 2) / 5 + 1)};
}

Fields FieldsOf(int64_t unix_seconds, int offset_seconds) {
  const int64_t local = unix_seconds + offset_seconds;
  // Flooring keeps the clock non-negative: second -1 at offset 0 is day -1 with clock 86399, so
  // 23:59:59 on 31 December 1969.
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int clock = static_cast<int>(local - days * kSecondsPerDay);
  const Date date = DateFromDays(days);
  Fields f;
  f.year = date.year;
  f.month = date.month;
  f.day = date.day;
  f.yday = static_cast<int>(days - DaysFromCivil(date.year, 1)) + 1;
  // Sunday is 0, so day 0 gives 4.
  f.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  f.hour = clock / 3600;
  f.minute = clock / 60 % 60;
  f.second = clock % 60;
  return f;
}

Period ZoneAccess::Lookup(const Zone& zone, int64_t unix_seconds) {
  if (!zone.tz_) return Period{zone.fixed_offset_, zone.name_, kMinSeconds, kMaxSeconds};
  const date::sys_info info = ZoneInfo(zone.tz_, unix_seconds);
  return Period{static_cast<int>(info.offset.count()), info.abbrev, Edge(info.begin), Edge(info.end)};
}

int ZoneAccess::Offset(const Zone& zone, int64_t unix_seconds) {
  if (!zone.tz_) return zone.fixed_offset_;
  return static_cast<int>(ZoneInfo(zone.tz_, unix_seconds).offset.count());
}

// Here unix_seconds is a local reading taken as if it were UTC; subtracting a candidate's offset
// gives the moment to test.
std::optional<int> ZoneAccess::OffsetOfAbbreviation(const Zone& zone, std::string_view abbreviation,
                                                    int64_t unix_seconds) {
  if (!zone.tz_) {
    if (zone.name_ == abbreviation) return zone.fixed_offset_;
    return std::nullopt;
  }
  const std::vector<Abbreviation>& list = AbbreviationsOf(zone.tz_);
  // Sydney's standard and summer times were both "EST": the one in effect at that moment wins.
  for (const Abbreviation& a : list) {
    if (a.name != abbreviation) continue;
    const date::sys_info then = ZoneInfo(zone.tz_, unix_seconds - a.offset_seconds);
    if (then.abbrev == a.name) return static_cast<int>(then.offset.count());
  }
  // No candidate is in effect then, as with a summer abbreviation on a winter date; the offset
  // first used under that name is taken.
  for (const Abbreviation& a : list) {
    if (a.name == abbreviation) return a.offset_seconds;
  }
  return std::nullopt;
}

int64_t UnixFromCivil(int64_t year, int64_t month, int64_t day, int hour, int minute, int second,
                      const Zone& zone) {
  const int64_t m = month - 1;
  // Months outside 1 to 12 carry into the year: month 14 becomes February of the next year, month
  // 0 December of the one before.
  year += FloorDiv(m, 12);
  // The day is simply added, so 31 April becomes 1 May and day 0 the last day of the previous
  // month.
  const int64_t days = DaysFromCivil(year, static_cast<int>(FloorMod(m, 12)) + 1) + day - 1;
  int64_t unix = days * kSecondsPerDay + int64_t{hour} * 3600 + minute * 60 + second;
  // The local reading taken as UTC is close to the moment; when the offset found there does not hold at
  // the corrected moment, the offset at the corrected moment is used.
  const Period guess = ZoneAccess::Lookup(zone, unix);
  if (guess.offset_seconds != 0) {
    const int64_t utc = unix - guess.offset_seconds;
    int offset = guess.offset_seconds;
    // Suppose a zone goes from +1 to +2 hours at 01:00 UTC. The skipped reading 02:30 first finds
    // +2, which gives 00:30 UTC, before that period began. The offset there is +1, so the result
    // is 01:30 UTC, shown as 03:30.
    if (utc < guess.begin || utc >= guess.end) offset = ZoneAccess::Offset(zone, utc);
    unix -= offset;
  }
  return unix;
}

}  // namespace timelayout

using timelayout::FloorDiv;
using timelayout::FloorMod;
using timelayout::kNanosPerSecond;
using timelayout::ZoneAccess;

const Zone& Zone::UTC() {
  static const Zone* utc = new Zone();
  return *utc;
}

Zone Zone::Local() {
  Zone z;
  try {
    // If this throws, z is still in its default state, which is UTC.
    z.tz_ = date::current_zone();
    z.name_ = "Local";
  } catch (const std::exception&) {
    // No /etc/localtime: the host runs on UTC.
  }
  return z;
}

Result<Zone> Zone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  try {
    Zone z;
    z.tz_ = date::locate_zone(name);
    z.name_ = std::string(name);
    return z;
  } catch (const std::exception&) {
    return Errorf(ErrorKind::kInvalid, "unknown time zone {}", name);
  }
}

Zone Zone::Fixed(std::string name, int offset_seconds) {
  Zone z;
  z.fixed_offset_ = offset_seconds;
  z.name_ = std::move(name);
  return z;
}

Zone::Info Zone::Lookup(Time t) const {
  timelayout::Period p = ZoneAccess::Lookup(*this, FloorDiv(UnixNanos(t), kNanosPerSecond));
  return Info{p.offset_seconds, std::move(p.abbreviation)};
}

ZonedTime::ZonedTime(Time t, Zone zone)
    : seconds_(FloorDiv(UnixNanos(t), kNanosPerSecond)),
      nanos_(static_cast<int>(FloorMod(UnixNanos(t), kNanosPerSecond))),
      zone_(std::move(zone)) {}

CivilTime ZonedTime::Civil() const {
  const timelayout::Fields f = timelayout::FieldsOf(seconds_, ZoneAccess::Offset(zone_, seconds_));
  return CivilTime{f.year, f.month, f.day, f.hour, f.minute, f.second, nanos_};
}

// Calendar parts are added and the clock reading is kept, so a day across an offset change may
// last 23 or 25 hours. 31 January plus one month becomes 31 February, which carries to 3 March, or
// 2 March in a leap year.
ZonedTime ZonedTime::AddDate(int years, int months, int days) const {
  const CivilTime c = Civil();
  const int64_t unix = timelayout::UnixFromCivil(c.year + years, int64_t{c.month} + months,
                                                 int64_t{c.day} + days, c.hour, c.minute, c.second, zone_);
  return ZonedTime(unix, nanos_, zone_);
}

bool ZonedTime::After(Time t) const {
  const int64_t ns = UnixNanos(t);
  const int64_t s = FloorDiv(ns, kNanosPerSecond);
  // Seconds and nanoseconds are compared separately, because this time may lie outside what 64-bit
  // nanoseconds can hold.
  return seconds_ > s || (seconds_ == s && nanos_ > FloorMod(ns, kNanosPerSecond));
}

bool ZonedTime::Before(Time t) const {
  const int64_t ns = UnixNanos(t);
  const int64_t s = FloorDiv(ns, kNanosPerSecond);
  return seconds_ < s || (seconds_ == s && nanos_ < FloorMod(ns, kNanosPerSecond));
}

Result<Time> ZonedTime::ToTime() const {
  const std::optional<int64_t> ns = timelayout::UnixNanosOf(seconds_, nanos_);
  if (!ns) {
    return Errorf(ErrorKind::kInvalid, "time {} is outside the range of 1678 to 2262", Format(kRFC3339Nano));
  }
  return FromUnixNanos(*ns);
}

std::string ZonedTime::Format(std::string_view layout) const {
  std::string out;
  timelayout::AppendLayout(out, seconds_, nanos_, ZoneAccess::Lookup(zone_, seconds_), layout);
  return out;
}

std::string FormatTime(Time t, std::string_view layout, const Zone& zone) {
  std::string out;
  out.reserve(layout.size() + 10);
  AppendTime(out, t, layout, zone);
  return out;
}

void AppendTime(std::string& out, Time t, std::string_view layout, const Zone& zone) {
  const int64_t seconds = FloorDiv(UnixNanos(t), kNanosPerSecond);
  const int nanos = static_cast<int>(FloorMod(UnixNanos(t), kNanosPerSecond));
  // These two layouts need only the offset, so no abbreviation is fetched.
  if (layout == kRFC3339 || layout == kRFC3339Nano) {
    timelayout::AppendRFC3339(out, seconds, nanos, ZoneAccess::Offset(zone, seconds), layout == kRFC3339Nano);
    return;
  }
  timelayout::AppendLayout(out, seconds, nanos, ZoneAccess::Lookup(zone, seconds), layout);
}

Result<ZonedTime> ParseTime(std::string_view layout, std::string_view value, const Zone& location) {
  if (layout == kRFC3339 || layout == kRFC3339Nano) {
    if (const auto r = timelayout::ReadRFC3339(value)) {
      if (r->utc) return ZonedTime(r->unix_seconds, r->nanos, Zone::UTC());
      // The location keeps the time when it has that offset at that moment.
      if (ZoneAccess::Offset(location, r->unix_seconds) == r->offset_seconds) {
        return ZonedTime(r->unix_seconds, r->nanos, location);
      }
      // The offset does not match the location at that moment, so it is kept in an unnamed fixed
      // zone.
      return ZonedTime(r->unix_seconds, r->nanos, Zone::Fixed("", r->offset_seconds));
    }
  }
  // Also reached when ReadRFC3339 declines the value, so ParseLayout decides on it and supplies
  // any error.
  return timelayout::ParseLayout(layout, value, location);
}

Result<Time> ParseRFC3339(std::string_view value) {
  if (const auto r = timelayout::ReadRFC3339(value)) {
    if (const std::optional<int64_t> ns = timelayout::UnixNanosOf(r->unix_seconds, r->nanos)) {
      return FromUnixNanos(*ns);
    }
  }
  // A well-formed value outside the nanosecond range also lands here, and ToTime then reports the
  // range error.
  Result<ZonedTime> parsed = timelayout::ParseLayout(kRFC3339Nano, value, Zone::UTC());
  if (!parsed.ok()) return parsed.error();
  return parsed->ToTime();
}

}  // namespace fernwick::core
