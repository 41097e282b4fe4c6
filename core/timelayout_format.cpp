// Writing moments in date layouts.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/timelayout_chunks.h"
#include "core/timelayout_civil.h"

namespace fernwick::core::timelayout {
namespace {

// Appends x in decimal with at least `width` digits (zero-padded); a negative x gets its sign first.
void AppendInt(std::string& out, int64_t x, int width) {
  // Negating as unsigned wraps modulo 2^64, which gives the right magnitude even for the lowest
  // int64_t, where -x would overflow.
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out += '-';
    u = -u;
  }
  // Filled from the back; the largest uint64_t has 20 digits, so it fits. The do loop writes one
  // digit even for zero.
  char buf[24];
  int i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // The sign does not count towards the width: -5 with width 4 becomes "-0005".
  for (int digits = static_cast<int>(sizeof buf) - i; digits < width; digits++) out += '0';
  out.append(buf + i, sizeof buf - i);
}

// Writes all nine digits, then cuts them down. With 120000000 ns and three digits the result is
// ".120", or ".12" when trimming.
void AppendFraction(std::string& out, int nanos, int digits, char separator, bool trim) {
  // A trimmed fraction of zero disappears together with its separator.
  if (trim && (digits == 0 || nanos == 0)) return;
  const size_t start = out.size();
  out += separator;
  AppendInt(out, nanos, 9);
  // Surplus digits are cut, not rounded: 987654321 ns at three digits gives ".987", so a time
  // never shows a later second.
  if (digits < 9) out.resize(out.size() - 9 + digits);
  if (trim) {
    while (out.size() > start && out.back() == '0') out.pop_back();
    // Reached when every kept digit was zero, as for 5 ns at three digits; a bare separator would
    // otherwise remain.
    if (out.size() > start && out.back() == separator) out.pop_back();
  }
}

bool IsISO8601(Kind kind) {
  return kind == Kind::kISO8601TZ || kind == Kind::kISO8601ColonTZ || kind == Kind::kISO8601SecondsTZ ||
         kind == Kind::kISO8601ShortTZ || kind == Kind::kISO8601ColonSecondsTZ;
}

void AppendOffset(std::string& out, int offset_seconds, Kind kind) {
  if (IsISO8601(kind) && offset_seconds == 0) {
    out += 'Z';
    return;
  }
  // Hours and minutes come from whole minutes: -19800 gives -330, printed as -05:30 by the colon
  // kinds.
  int zone_minutes = offset_seconds / 60;
  int abs_offset = offset_seconds;
  if (zone_minutes < 0) {
    out += '-';
    zone_minutes = -zone_minutes;
    abs_offset = -abs_offset;
  } else {
    out += '+';
  }
  AppendInt(out, zone_minutes / 60, 2);
  const bool colon = kind == Kind::kISO8601ColonTZ || kind == Kind::kNumColonTZ ||
                     kind == Kind::kISO8601ColonSecondsTZ || kind == Kind::kNumColonSecondsTZ;
  if (colon) out += ':';
  // The short kinds stop at the hours, so an offset of 19800 prints as +05.
  if (kind != Kind::kNumShortTZ && kind != Kind::kISO8601ShortTZ) AppendInt(out, zone_minutes % 60, 2);
  const bool seconds = kind == Kind::kISO8601SecondsTZ || kind == Kind::kNumSecondsTz ||
                       kind == Kind::kISO8601ColonSecondsTZ || kind == Kind::kNumColonSecondsTZ;
  if (seconds) {
    if (kind == Kind::kNumColonSecondsTZ || kind == Kind::kISO8601ColonSecondsTZ) out += ':';
    AppendInt(out, abs_offset % 60, 2);
  }
}

}  // namespace

// Writes the fixed shape directly instead of walking a layout. Expects nanos in 0..999999999,
// since the digit arithmetic below relies on it.
void AppendRFC3339(std::string& out, int64_t unix_seconds, int nanos, int offset_seconds, bool nanos_digits) {
  const int64_t local = unix_seconds + offset_seconds;
  // Rounding down keeps the clock in 0..86399 before 1970 too: a local value of -1 gives day -1
  // and clock 86399, that is 1969-12-31T23:59:59.
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int clock = static_cast<int>(local - days * kSecondsPerDay);
  const Date date = DateFromDays(days);
  // Everything goes through one buffer: appending byte by byte costs more than the arithmetic.
  char buf[48];
  // At most 35 bytes are used: 19 for date and clock, 10 for the fraction and 6 for the offset.
  // Any element added here must still fit.
  char* p = buf;
  auto put2 = [&p](int x) {
    *p++ = static_cast<char>('0' + x / 10);
    *p++ = static_cast<char>('0' + x % 10);
  };
  // put2 handles only 0..99, so other years go through AppendInt. That writes straight to the
  // output, which keeps the order because the buffer is still empty and is appended later.
  if (date.year >= 0 && date.year <= 9999) {
    put2(static_cast<int>(date.year / 100));
    put2(static_cast<int>(date.year % 100));
  } else {
    AppendInt(out, date.year, 4);
  }
  *p++ = '-';
  put2(date.month);
  *p++ = '-';
  put2(date.day);
  *p++ = 'T';
  put2(clock / 3600);
  *p++ = ':';
  put2(clock / 60 % 60);
  *p++ = ':';
  put2(clock % 60);
  // Besides leaving out an empty fraction, the nonzero test guarantees a nonzero digit at which
  // the loop that drops trailing zeros stops.
  if (nanos_digits && nanos != 0) {
    // In pairs of digits, independent of each other, rather than a chain of nine divisions.
    char digits[9];
    // For 123456789 the leading digit is 1, low8 is 23456789, and its halves 2345 and 6789 give
    // the pairs 23, 45, 67 and 89.
    const int low8 = nanos % 100000000, high4 = low8 / 10000, low4 = low8 % 10000;
    const int pairs[] = {high4 / 100, high4 % 100, low4 / 100, low4 % 100};
    digits[0] = static_cast<char>('0' + nanos / 100000000);
    for (int i = 0; i < 4; i++) {
      digits[1 + 2 * i] = static_cast<char>('0' + pairs[i] / 10);
      digits[2 + 2 * i] = static_cast<char>('0' + pairs[i] % 10);
    }
    int length = 9;
    while (digits[length - 1] == '0') length--;
    *p++ = '.';
    for (int i = 0; i < length; i++) *p++ = digits[i];
  }
  const int zone_minutes = offset_seconds / 60;
  const int hours = (zone_minutes < 0 ? -zone_minutes : zone_minutes) / 60;
  if (offset_seconds == 0) {
    *p++ = 'Z';
  } else if (hours < 100) {
    *p++ = zone_minutes < 0 ? '-' : '+';
    put2(hours);
    *p++ = ':';
    put2((zone_minutes < 0 ? -zone_minutes : zone_minutes) % 60);
  } else {
    // Hours of three digits do not fit put2. The buffered date must be flushed before AppendOffset
    // writes to the output, or the offset would precede it.
    out.append(buf, p - buf);
    AppendOffset(out, offset_seconds, Kind::kISO8601ColonTZ);
    return;
  }
  out.append(buf, p - buf);
}

void AppendLayout(std::string& out, int64_t unix_seconds, int nanos, const Period& zone,
                  std::string_view layout) {
  // The fields are worked out once, in the zone's offset, so all elements describe the same local
  // moment.
  const Fields f = FieldsOf(unix_seconds, zone.offset_seconds);
  while (!layout.empty()) {
    const Chunk chunk = NextChunk(layout);
    out.append(chunk.prefix);
    // Each pass moves on to the text after the element. For kNone the suffix is empty, which ends
    // the loop once the remaining literal is copied.
    layout = chunk.suffix;
    switch (chunk.kind) {
      case Kind::kNone:
        break;
      case Kind::kYear:
        // The sign is dropped before taking the last two digits, so 2006 gives "06" and -5 gives
        // "05".
        AppendInt(out, (f.year < 0 ? -f.year : f.year) % 100, 2);
        break;
      case Kind::kLongYear:
        AppendInt(out, f.year, 4);
        break;
      case Kind::kMonth:
        // The short name is the first three letters of the long one; even the shortest month,
        // "May", has three.
        out.append(kLongMonths[f.month - 1].data(), 3);
        break;
      case Kind::kLongMonth:
        out.append(kLongMonths[f.month - 1]);
        break;
      case Kind::kNumMonth:
        AppendInt(out, f.month, 0);
        break;
      case Kind::kZeroMonth:
        AppendInt(out, f.month, 2);
        break;
      case Kind::kWeekDay:
        out.append(kLongDays[f.weekday].data(), 3);
        break;
      case Kind::kLongWeekDay:
        out.append(kLongDays[f.weekday]);
        break;
      case Kind::kDay:
        AppendInt(out, f.day, 0);
        break;
      case Kind::kUnderDay:
        if (f.day < 10) out += ' ';
        AppendInt(out, f.day, 0);
        break;
      case Kind::kZeroDay:
        AppendInt(out, f.day, 2);
        break;
      case Kind::kUnderYearDay:
        // Pads to three columns: day 7 gets two spaces, day 45 one, day 200 none.
        if (f.yday < 100) out.append(f.yday < 10 ? "  " : " ");
        AppendInt(out, f.yday, 0);
        break;
      case Kind::kZeroYearDay:
        AppendInt(out, f.yday, 3);
        break;
      case Kind::kHour:
        AppendInt(out, f.hour, 2);
        break;
      case Kind::kHour12:
      case Kind::kZeroHour12: {
        // Noon is 12PM, midnight 12AM.
        const int h = f.hour % 12 == 0 ? 12 : f.hour % 12;
        // Hour 13 prints as "1" for kHour12 and "01" for kZeroHour12.
        AppendInt(out, h, chunk.kind == Kind::kZeroHour12 ? 2 : 0);
        break;
      }
      case Kind::kMinute:
        AppendInt(out, f.minute, 0);
        break;
      case Kind::kZeroMinute:
        AppendInt(out, f.minute, 2);
        break;
      case Kind::kSecond:
        AppendInt(out, f.second, 0);
        break;
      case Kind::kZeroSecond:
        AppendInt(out, f.second, 2);
        break;
      case Kind::kPM:
        out += f.hour >= 12 ? "PM" : "AM";
        break;
      case Kind::kpm:
        out += f.hour >= 12 ? "pm" : "am";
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
      case Kind::kNumColonSecondsTZ:
        AppendOffset(out, zone.offset_seconds, chunk.kind);
        break;
      case Kind::kTZ:
        if (!zone.abbreviation.empty()) {
          out += zone.abbreviation;
        } else {
          // No abbreviation known: the offset as -0700.
          AppendOffset(out, zone.offset_seconds / 60 * 60, Kind::kNumTZ);
        }
        break;
      case Kind::kFracSecond0:
      case Kind::kFracSecond9:
        // Only the ".999" form trims: at 0 ns it prints nothing, while ".000" still prints ".000".
        AppendFraction(out, nanos, chunk.digits, chunk.separator, chunk.kind == Kind::kFracSecond9);
        break;
    }
  }
}

}  // namespace fernwick::core::timelayout
