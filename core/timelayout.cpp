#include "core/timelayout.h"

#include <date/date.h>
#include <date/tz.h>

#include <exception>

#include "core/timelayout_chunks.h"

namespace fernwick::core {
namespace {

constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// Appends x in decimal with at least `width` digits (zero-padded); a negative x gets its sign first.
void AppendInt(std::string& out, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out += '-';
    u = -u;
  }
  char buf[24];
  int i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int digits = static_cast<int>(sizeof buf) - i; digits < width; digits++) out += '0';
  out.append(buf + i, sizeof buf - i);
}

void AppendFraction(std::string& out, int64_t nanos, const timelayout::Chunk& chunk) {
  const bool trim = chunk.kind == timelayout::Kind::kFracSecond9;
  const int n = chunk.digits;
  if (trim && (n == 0 || nanos == 0)) return;
  const size_t start = out.size();
  out += chunk.separator;
  AppendInt(out, nanos, 9);
  if (n < 9) out.resize(out.size() - 9 + n);
  if (trim) {
    while (out.size() > start && out.back() == '0') out.pop_back();
    if (out.size() > start && out.back() == chunk.separator) out.pop_back();
  }
}

}  // namespace

Zone Zone::UTC() { return Zone(); }

Zone Zone::Local() {
  Zone z;
  try {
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
  if (!tz_) return Info{fixed_offset_, name_};
  const date::sys_info info = tz_->get_info(std::chrono::floor<std::chrono::seconds>(t));
  return Info{static_cast<int>(info.offset.count()), info.abbrev};
}

std::string FormatTime(Time t, std::string_view layout, const Zone& zone) {
  std::string out;
  out.reserve(layout.size() + 10);
  AppendTime(out, t, layout, zone);
  return out;
}

void AppendTime(std::string& out, Time t, std::string_view layout, const Zone& zone) {
  using namespace std::chrono;
  const Zone::Info info = zone.Lookup(t);
  // The date is worked out in whole seconds: in nanoseconds, the day of a time within a day of the ends of
  // the 64-bit range (years 1677 and 2262) would not fit.
  int64_t unix_seconds = t.time_since_epoch().count() / 1'000'000'000;
  int64_t subsecond = t.time_since_epoch().count() % 1'000'000'000;
  if (subsecond < 0) {
    subsecond += 1'000'000'000;
    unix_seconds--;
  }
  const date::sys_seconds local{seconds(unix_seconds + info.offset_seconds)};
  const auto day = floor<days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> clock{local - day};
  const int year = static_cast<int>(ymd.year());
  const int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  const int mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  const int weekday = static_cast<int>(date::weekday(day).c_encoding());
  const int yday = static_cast<int>((day - date::sys_days(date::year(year) / 1 / 1)).count()) + 1;
  const int hour = static_cast<int>(clock.hours().count());
  const int minute = static_cast<int>(clock.minutes().count());
  const int second = static_cast<int>(clock.seconds().count());
  const int64_t nanos = subsecond;

  using timelayout::Kind;
  while (!layout.empty()) {
    const timelayout::Chunk chunk = timelayout::NextChunk(layout);
    out.append(chunk.prefix);
    layout = chunk.suffix;
    switch (chunk.kind) {
      case Kind::kNone:
        break;
      case Kind::kYear: {
        int y = year % 100;
        if (y < 0) y = -y;
        AppendInt(out, y, 2);
        break;
      }
      case Kind::kLongYear:
        AppendInt(out, year, 4);
        break;
      case Kind::kMonth:
        out.append(kLongMonths[month - 1], 3);
        break;
      case Kind::kLongMonth:
        out.append(kLongMonths[month - 1]);
        break;
      case Kind::kNumMonth:
        AppendInt(out, month, 0);
        break;
      case Kind::kZeroMonth:
        AppendInt(out, month, 2);
        break;
      case Kind::kWeekDay:
        out.append(kLongDays[weekday], 3);
        break;
      case Kind::kLongWeekDay:
        out.append(kLongDays[weekday]);
        break;
      case Kind::kDay:
        AppendInt(out, mday, 0);
        break;
      case Kind::kUnderDay:
        if (mday < 10) out += ' ';
        AppendInt(out, mday, 0);
        break;
      case Kind::kZeroDay:
        AppendInt(out, mday, 2);
        break;
      case Kind::kUnderYearDay:
        if (yday < 100) {
          out += ' ';
          if (yday < 10) out += ' ';
        }
        AppendInt(out, yday, 0);
        break;
      case Kind::kZeroYearDay:
        AppendInt(out, yday, 3);
        break;
      case Kind::kHour:
        AppendInt(out, hour, 2);
        break;
      case Kind::kHour12:
      case Kind::kZeroHour12: {
        int h = hour % 12;
        if (h == 0) h = 12;
        AppendInt(out, h, chunk.kind == Kind::kZeroHour12 ? 2 : 0);
        break;
      }
      case Kind::kMinute:
        AppendInt(out, minute, 0);
        break;
      case Kind::kZeroMinute:
        AppendInt(out, minute, 2);
        break;
      case Kind::kSecond:
        AppendInt(out, second, 0);
        break;
      case Kind::kZeroSecond:
        AppendInt(out, second, 2);
        break;
      case Kind::kPM:
        out += hour >= 12 ? "PM" : "AM";
        break;
      case Kind::kpm:
        out += hour >= 12 ? "pm" : "am";
        break;
      case Kind::kISO8601TZ:
      case Kind::kISO8601ColonTZ:
      case Kind::kISO8601SecondsTZ:
      case Kind::kISO8601ShortTZ:
      case Kind::kISO8601ColonSecondsTZ:
      case Kind::kNumTZ:
      case Kind::kNumColonTZ:
      case Kind::kNumSecondsTz:
      case Kind::kNumShortTZ:
      case Kind::kNumColonSecondsTZ: {
        const bool iso = chunk.kind == Kind::kISO8601TZ || chunk.kind == Kind::kISO8601ColonTZ ||
                         chunk.kind == Kind::kISO8601SecondsTZ || chunk.kind == Kind::kISO8601ShortTZ ||
                         chunk.kind == Kind::kISO8601ColonSecondsTZ;
        if (iso && info.offset_seconds == 0) {
          out += 'Z';
          break;
        }
        int zone_minutes = info.offset_seconds / 60;
        int abs_offset = info.offset_seconds;
        if (zone_minutes < 0) {
          out += '-';
          zone_minutes = -zone_minutes;
          abs_offset = -abs_offset;
        } else {
          out += '+';
        }
        AppendInt(out, zone_minutes / 60, 2);
        const bool colon = chunk.kind == Kind::kISO8601ColonTZ || chunk.kind == Kind::kNumColonTZ ||
                           chunk.kind == Kind::kISO8601ColonSecondsTZ ||
                           chunk.kind == Kind::kNumColonSecondsTZ;
        if (colon) out += ':';
        if (chunk.kind != Kind::kNumShortTZ && chunk.kind != Kind::kISO8601ShortTZ) {
          AppendInt(out, zone_minutes % 60, 2);
        }
        if (chunk.kind == Kind::kISO8601SecondsTZ || chunk.kind == Kind::kNumSecondsTz ||
            chunk.kind == Kind::kISO8601ColonSecondsTZ || chunk.kind == Kind::kNumColonSecondsTZ) {
          if (chunk.kind == Kind::kNumColonSecondsTZ || chunk.kind == Kind::kISO8601ColonSecondsTZ)
            out += ':';
          AppendInt(out, abs_offset % 60, 2);
        }
        break;
      }
      case Kind::kTZ: {
        if (!info.abbreviation.empty()) {
          out += info.abbreviation;
          break;
        }
        int zone_minutes = info.offset_seconds / 60;
        if (zone_minutes < 0) {
          out += '-';
          zone_minutes = -zone_minutes;
        } else {
          out += '+';
        }
        AppendInt(out, zone_minutes / 60, 2);
        AppendInt(out, zone_minutes % 60, 2);
        break;
      }
      case Kind::kFracSecond0:
      case Kind::kFracSecond9:
        AppendFraction(out, nanos, chunk);
        break;
    }
  }
}

}  // namespace fernwick::core
