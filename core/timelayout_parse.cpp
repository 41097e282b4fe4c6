// Reading date texts written in date layouts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/quote.h"
#include "core/timelayout_chunks.h"
#include "core/timelayout_civil.h"

namespace fernwick::core::timelayout {
namespace {

constexpr std::string_view kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Days before each month of a common year; [12] is the year's length.
constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// A bad value for the element being read; the element's error names it.
struct Bad {};

// Case-insensitive match of equally long ASCII texts.
bool MatchFold(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    x = static_cast<char>(x | 0x20);
    y = static_cast<char>(y | 0x20);
    if (x != y || x < 'a' || x > 'z') return false;
  }
  return true;
}

// The index of the name in `table` that `value` begins with; the value loses it.
template <size_t N>
std::optional<int> Lookup(const std::string_view (&table)[N], std::string_view& value) {
  for (size_t i = 0; i < N; i++) {
    if (value.size() >= table[i].size() && MatchFold(value.substr(0, table[i].size()), table[i])) {
      value.remove_prefix(table[i].size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// One or two digits (exactly two when fixed).
std::optional<int> GetNum(std::string_view& s, bool fixed) {
  if (!IsDigit(s, 0)) return std::nullopt;
  if (!IsDigit(s, 1)) {
    if (fixed) return std::nullopt;
    const int n = s[0] - '0';
    s.remove_prefix(1);
    return n;
  }
  const int n = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return n;
}

// One or two digits (exactly two when fixed) into `field`; `name` is out of range outside [min, max].
bool ReadNumber(std::string_view& value, bool fixed, int min, int max, const char* name, int& field,
                std::string& range_error) {
  const std::optional<int> n = GetNum(value, fixed);
  if (!n) return false;
  field = *n;
  if (field < min || field > max) range_error = name;
  return true;
}

// One to three digits (exactly three when fixed).
std::optional<int> GetNum3(std::string_view& s, bool fixed) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigit(s, i); i++) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return std::nullopt;
  s.remove_prefix(i);
  return n;
}

// Leading decimal digits as an unsigned number; nullopt on overflow past 2^63.
std::optional<uint64_t> LeadingInt(std::string_view s, std::string_view& rest) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (x > (uint64_t{1} << 63) / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (uint64_t{1} << 63)) return std::nullopt;
  }
  rest = s.substr(i);
  return x;
}

// A whole text as a signed decimal number (a leading + or - allowed).
std::optional<int64_t> Atoi(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string_view rest;
  const std::optional<uint64_t> q = LeadingInt(s, rest);
  if (!q || !rest.empty()) return std::nullopt;
  const int64_t x = static_cast<int64_t>(*q);
  return negative ? -x : x;
}

// The fraction at the start of `value` (separator and digits, `n` bytes in all) in nanoseconds; digits
// past the ninth are ignored. Sets `range_error` for a negative fraction.
std::optional<int> ParseNanoseconds(std::string_view value, size_t n, std::string& range_error) {
  if (!CommaOrPeriod(value[0])) return std::nullopt;
  if (n > 10) n = 10;
  const std::optional<int64_t> ns = Atoi(value.substr(1, n - 1));
  if (!ns) return std::nullopt;
  if (*ns < 0) {
    range_error = "fractional second";
    return 0;
  }
  int64_t scaled = *ns;
  for (size_t i = n; i < 10; i++) scaled *= 10;
  return static_cast<int>(scaled);
}

// A separator and all the digits after it, as a fraction of a second.
bool ReadAnyFraction(std::string_view& value, int& nanos, std::string& range_error) {
  size_t n = 1;
  while (IsDigit(value, n)) n++;
  const std::optional<int> ns = ParseNanoseconds(value, n, range_error);
  value.remove_prefix(n);
  if (!ns) return false;
  nanos = *ns;
  return true;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Removes the literal `prefix` from `value`, a run of spaces matching any run of spaces.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// "+hh" or "-hh" with hh at most 23: its length, 0 when absent.
size_t SignedOffsetLength(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  std::string_view rest;
  const std::optional<uint64_t> x = LeadingInt(value.substr(1), rest);
  if (!x || rest.size() == value.size() - 1 || *x > 23) return 0;
  return value.size() - rest.size();
}

// The length of a zone abbreviation at the start of `value`: three upper-case letters, four or five ending
// in T, a few special names, GMT with an optional hour offset, or a bare signed hour offset.
std::optional<size_t> TimeZoneLength(std::string_view value) {
  if (value.size() < 3) return std::nullopt;
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  if (value.substr(0, 3) == "GMT") return 3 + (value.size() > 3 ? SignedOffsetLength(value.substr(3)) : 0);
  if (value[0] == '+' || value[0] == '-') {
    const size_t n = SignedOffsetLength(value);
    if (n == 0) return std::nullopt;
    return n;
  }
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') upper++;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      if (value[3] == 'T' || value.substr(0, 4) == "WITA") return 4;
      return std::nullopt;
    case 5:
      if (value[4] == 'T') return 5;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool IsColonOffset(Kind k) { return k == Kind::kISO8601ColonTZ || k == Kind::kNumColonTZ; }
bool IsShortOffset(Kind k) { return k == Kind::kNumShortTZ || k == Kind::kISO8601ShortTZ; }
bool IsColonSecondsOffset(Kind k) {
  return k == Kind::kISO8601ColonSecondsTZ || k == Kind::kNumColonSecondsTZ;
}
bool IsSecondsOffset(Kind k) { return k == Kind::kISO8601SecondsTZ || k == Kind::kNumSecondsTz; }
bool AcceptsZ(Kind k) {
  return k == Kind::kISO8601TZ || k == Kind::kISO8601ShortTZ || k == Kind::kISO8601ColonTZ;
}

Error ParseError(std::string_view layout, std::string_view value, std::string_view element,
                 std::string_view value_element) {
  return Errorf(ErrorKind::kInvalid, "parsing time {} as {}: cannot parse {} as {}", QuoteTimeText(value),
                QuoteTimeText(layout), QuoteTimeText(value_element), QuoteTimeText(element));
}

Error ParseErrorMessage(std::string_view value, std::string_view message) {
  return Errorf(ErrorKind::kInvalid, "parsing time {}{}", QuoteTimeText(value), message);
}

// The state a parse builds up; -1 marks elements the text did not give.
struct Reading {
  int64_t year = 0;
  int month = -1;
  int day = -1;
  int yday = -1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanos = 0;
  bool am = false;
  bool pm = false;
  bool utc = false;  // "Z" or "UTC"
  bool has_offset = false;
  int offset = 0;
  std::string_view zone_name;
};

// Reads the numeric offset of a zone element; nullopt when malformed.
std::optional<int> ReadOffset(Kind kind, std::string_view& value, std::string& range_error) {
  std::string_view sign, hour, minute, second = "00";
  if (IsColonOffset(kind)) {
    if (value.size() < 6 || value[3] != ':') return std::nullopt;
    sign = value.substr(0, 1), hour = value.substr(1, 2), minute = value.substr(4, 2);
    value.remove_prefix(6);
  } else if (IsShortOffset(kind)) {
    if (value.size() < 3) return std::nullopt;
    sign = value.substr(0, 1), hour = value.substr(1, 2), minute = "00";
    value.remove_prefix(3);
  } else if (IsColonSecondsOffset(kind)) {
    if (value.size() < 9 || value[3] != ':' || value[6] != ':') return std::nullopt;
    sign = value.substr(0, 1), hour = value.substr(1, 2), minute = value.substr(4, 2),
    second = value.substr(7, 2);
    value.remove_prefix(9);
  } else if (IsSecondsOffset(kind)) {
    if (value.size() < 7) return std::nullopt;
    sign = value.substr(0, 1), hour = value.substr(1, 2), minute = value.substr(3, 2),
    second = value.substr(5, 2);
    value.remove_prefix(7);
  } else {
    if (value.size() < 5) return std::nullopt;
    sign = value.substr(0, 1), hour = value.substr(1, 2), minute = value.substr(3, 2);
    value.remove_prefix(5);
  }
  const std::optional<int> hh = GetNum(hour, true);
  const std::optional<int> mm = hh ? GetNum(minute, true) : std::nullopt;
  const std::optional<int> ss = mm ? GetNum(second, true) : std::nullopt;
  // Offsets of 24 hours, or of 60 minutes or seconds, are written in the wild and accepted.
  if (hh && *hh > 24) range_error = "time zone offset hour";
  if (mm && *mm > 60) range_error = "time zone offset minute";
  if (ss && *ss > 60) range_error = "time zone offset second";
  if (!ss) return std::nullopt;
  const int offset = (*hh * 60 + *mm) * 60 + *ss;
  if (sign[0] == '+') return offset;
  if (sign[0] == '-') return -offset;
  return std::nullopt;
}

// Reads one element from the front of `value` into `r`. Returns false for a malformed value; sets
// `range_error` for a well-formed value out of range.
bool ReadElement(const Chunk& chunk, std::string_view layout_rest, std::string_view& value, Reading& r,
                 std::string& range_error) {
  switch (chunk.kind) {
    case Kind::kNone:
      return true;
    case Kind::kYear: {
      if (value.size() < 2) return false;
      const std::optional<int64_t> y = Atoi(value.substr(0, 2));
      value.remove_prefix(2);
      if (!y) return false;
      r.year = *y >= 69 ? *y + 1900 : *y + 2000;  // some zones see the Unix epoch in 1969
      return true;
    }
    case Kind::kLongYear: {
      if (value.size() < 4 || !IsDigit(value, 0)) return false;
      const std::optional<int64_t> y = Atoi(value.substr(0, 4));
      value.remove_prefix(4);
      if (!y) return false;
      r.year = *y;
      return true;
    }
    case Kind::kMonth:
    case Kind::kLongMonth: {
      const std::optional<int> m =
          chunk.kind == Kind::kMonth ? Lookup(kShortMonths, value) : Lookup(kLongMonths, value);
      if (!m) return false;
      r.month = *m + 1;
      return true;
    }
    case Kind::kNumMonth:
    case Kind::kZeroMonth:
      return ReadNumber(value, chunk.kind == Kind::kZeroMonth, 1, 12, "month", r.month, range_error);
    case Kind::kWeekDay:
      // The weekday is checked for form only.
      return Lookup(kShortDays, value).has_value();
    case Kind::kLongWeekDay:
      return Lookup(kLongDays, value).has_value();
    case Kind::kDay:
    case Kind::kUnderDay:
    case Kind::kZeroDay: {
      if (chunk.kind == Kind::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
      const std::optional<int> d = GetNum(value, chunk.kind == Kind::kZeroDay);
      if (!d) return false;
      r.day = *d;  // checked against the month once everything is read
      return true;
    }
    case Kind::kUnderYearDay:
    case Kind::kZeroYearDay: {
      for (int i = 0; i < 2; i++) {
        if (chunk.kind == Kind::kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
      }
      const std::optional<int> d = GetNum3(value, chunk.kind == Kind::kZeroYearDay);
      if (!d) return false;
      r.yday = *d;
      return true;
    }
    case Kind::kHour:
      return ReadNumber(value, false, 0, 23, "hour", r.hour, range_error);
    case Kind::kHour12:
    case Kind::kZeroHour12:
      return ReadNumber(value, chunk.kind == Kind::kZeroHour12, 0, 12, "hour", r.hour, range_error);
    case Kind::kMinute:
    case Kind::kZeroMinute:
      return ReadNumber(value, chunk.kind == Kind::kZeroMinute, 0, 59, "minute", r.minute, range_error);
    case Kind::kSecond:
    case Kind::kZeroSecond: {
      if (!ReadNumber(value, chunk.kind == Kind::kZeroSecond, 0, 59, "second", r.second, range_error))
        return false;
      if (!range_error.empty()) return true;
      // A fraction right after the seconds is read even when the layout has none.
      if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigit(value, 1)) {
        const Kind next = NextChunk(layout_rest).kind;
        if (next == Kind::kFracSecond0 || next == Kind::kFracSecond9) return true;
        return ReadAnyFraction(value, r.nanos, range_error);
      }
      return true;
    }
    case Kind::kPM:
    case Kind::kpm: {
      if (value.size() < 2) return false;
      const std::string_view p = value.substr(0, 2);
      value.remove_prefix(2);
      const bool upper = chunk.kind == Kind::kPM;
      if (p == (upper ? "PM" : "pm")) {
        r.pm = true;
      } else if (p == (upper ? "AM" : "am")) {
        r.am = true;
      } else {
        return false;
      }
      return true;
    }
    case Kind::kISO8601TZ:
    case Kind::kISO8601ColonTZ:
    case Kind::kISO8601SecondsTZ:
    case Kind::kISO8601ShortTZ:
    case Kind::kISO8601ColonSecondsTZ:
    case Kind::kNumTZ:
    case Kind::kNumShortTZ:
    case Kind::kNumColonTZ:
    case Kind::kNumSecondsTz:
    case Kind::kNumColonSecondsTZ: {
      if (AcceptsZ(chunk.kind) && !value.empty() && value[0] == 'Z') {
        value.remove_prefix(1);
        r.utc = true;
        return true;
      }
      const std::optional<int> offset = ReadOffset(chunk.kind, value, range_error);
      if (!offset) return false;
      r.has_offset = true;
      r.offset = *offset;
      return true;
    }
    case Kind::kTZ: {
      if (value.substr(0, 3) == "UTC") {
        value.remove_prefix(3);
        r.utc = true;
        return true;
      }
      const std::optional<size_t> n = TimeZoneLength(value);
      if (!n) return false;
      r.zone_name = value.substr(0, *n);
      value.remove_prefix(*n);
      return true;
    }
    case Kind::kFracSecond0: {
      // Exactly as many digits as the layout has.
      const size_t n = 1 + static_cast<size_t>(chunk.digits);
      if (value.size() < n) return false;
      const std::optional<int> ns = ParseNanoseconds(value, n, range_error);
      value.remove_prefix(n);
      if (!ns) return false;
      r.nanos = *ns;
      return true;
    }
    case Kind::kFracSecond9: {
      if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigit(value, 1)) return true;  // omitted
      // Any number of digits, as after the seconds.
      return ReadAnyFraction(value, r.nanos, range_error);
    }
  }
  return false;
}

// Turns a day of the year into month and day. Returns the error message, empty when fine.
std::string_view ResolveYearDay(Reading& r) {
  int yday = r.yday;
  int month = 0, day = 0;
  if (IsLeap(r.year)) {
    if (yday == 31 + 29) {
      month = 2;
      day = 29;
    } else if (yday > 31 + 29) {
      yday--;
    }
  }
  if (yday < 1 || yday > 365) return ": day-of-year out of range";
  if (month == 0) {
    month = (yday - 1) / 31 + 1;
    if (kDaysBefore[month] < yday) month++;
    day = yday - kDaysBefore[month - 1];
  }
  if (r.month >= 0 && r.month != month) return ": day-of-year does not match month";
  r.month = month;
  if (r.day >= 0 && r.day != day) return ": day-of-year does not match day";
  r.day = day;
  return {};
}

}  // namespace

Result<ZonedTime> ParseLayout(std::string_view layout, std::string_view value, const Zone& location) {
  const std::string_view original_layout = layout, original_value = value;
  Reading r;
  for (;;) {
    const Chunk chunk = NextChunk(layout);
    const std::string_view element =
        layout.substr(chunk.prefix.size(), layout.size() - chunk.prefix.size() - chunk.suffix.size());
    if (!Skip(value, chunk.prefix)) return ParseError(original_layout, original_value, chunk.prefix, value);
    if (chunk.kind == Kind::kNone) {
      if (!value.empty()) {
        return ParseErrorMessage(original_value, ": extra text: " + QuoteTimeText(value));
      }
      break;
    }
    layout = chunk.suffix;
    const std::string_view hold = value;
    std::string range_error;
    const bool ok = ReadElement(chunk, layout, value, r, range_error);
    if (!range_error.empty()) return ParseErrorMessage(original_value, ": " + range_error + " out of range");
    if (!ok) return ParseError(original_layout, original_value, element, hold);
  }

  if (r.pm && r.hour < 12) {
    r.hour += 12;
  } else if (r.am && r.hour == 12) {
    r.hour = 0;
  }

  if (r.yday >= 0) {
    const std::string_view problem = ResolveYearDay(r);
    if (!problem.empty()) return ParseErrorMessage(original_value, problem);
  } else {
    if (r.month < 0) r.month = 1;
    if (r.day < 0) r.day = 1;
  }
  if (r.day < 1 || r.day > DaysIn(r.month, r.year))
    return ParseErrorMessage(original_value, ": day out of range");

  if (r.utc) {
    const Zone& utc = Zone::UTC();
    return ZonedTime(UnixFromCivil(r.year, r.month, r.day, r.hour, r.minute, r.second, utc), r.nanos, utc);
  }
  const int64_t as_utc = UnixFromCivil(r.year, r.month, r.day, r.hour, r.minute, r.second, Zone::UTC());
  if (r.has_offset) {
    const int64_t unix = as_utc - r.offset;
    // The location keeps the time when it has that offset (and abbreviation, when one was read) then.
    const Period p = ZoneAccess::Lookup(location, unix);
    if (p.offset_seconds == r.offset && (r.zone_name.empty() || p.abbreviation == r.zone_name)) {
      return ZonedTime(unix, r.nanos, location);
    }
    return ZonedTime(unix, r.nanos, Zone::Fixed(std::string(r.zone_name), r.offset));
  }
  if (!r.zone_name.empty()) {
    if (const std::optional<int> offset = ZoneAccess::OffsetOfAbbreviation(location, r.zone_name, as_utc)) {
      return ZonedTime(as_utc - *offset, r.nanos, location);
    }
    // An unknown abbreviation keeps its name with offset 0, so the text formats back as it was read;
    // "GMT+3" and the like carry their hours.
    int offset = 0;
    if (r.zone_name.size() > 3 && r.zone_name.substr(0, 3) == "GMT") {
      offset = static_cast<int>(Atoi(r.zone_name.substr(3)).value_or(0)) * 3600;
    }
    return ZonedTime(as_utc - offset, r.nanos, Zone::Fixed(std::string(r.zone_name), offset));
  }
  return ZonedTime(UnixFromCivil(r.year, r.month, r.day, r.hour, r.minute, r.second, location), r.nanos,
                   location);
}

std::optional<RFC3339Reading> ReadRFC3339(std::string_view s) {
  if (s.size() < 20) return std::nullopt;  // "2006-01-02T15:04:05" and a zone
  const char* p = s.data();
  auto two = [p](size_t i) -> int {
    const unsigned a = static_cast<unsigned char>(p[i]) - '0', b = static_cast<unsigned char>(p[i + 1]) - '0';
    return a <= 9 && b <= 9 ? static_cast<int>(a * 10 + b) : -1;
  };
  const int century = two(0), year_of_century = two(2), month = two(5), day = two(8), hour = two(11),
            minute = two(14), second = two(17);
  if (century < 0 || year_of_century < 0 || p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' ||
      p[16] != ':') {
    return std::nullopt;
  }
  const int year = century * 100 + year_of_century;
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  size_t i = 19;
  int nanos = 0;
  if (s[i] == '.' && IsDigit(s, i + 1)) {
    i++;
    int digits = 0;
    for (; IsDigit(s, i); i++) {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        digits++;
      }
    }
    for (; digits < 9; digits++) nanos *= 10;
  }
  RFC3339Reading r{};
  r.nanos = nanos;
  const int64_t days = DaysFromCivil(year, month) + day - 1;
  r.unix_seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  const std::string_view zone = s.substr(i);
  if (zone.size() == 1 && zone[0] == 'Z') {
    r.utc = true;
    return r;
  }
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  const int zh = two(i + 1), zm = two(i + 4);
  if (zh < 0 || zh > 23 || zm < 0 || zm > 59) return std::nullopt;
  r.offset_seconds = (zh * 60 + zm) * 60 * (zone[0] == '-' ? -1 : 1);
  r.unix_seconds -= r.offset_seconds;
  return r;
}

}  // namespace fernwick::core::timelayout
