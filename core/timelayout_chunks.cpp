/*
 * Cuts a date layout at its first element, scanning from the left: the literal text before it, the
 * element's kind, and the layout after it. NextChunk tries the spellings that can start at each
 * byte, and Make builds the cut. No state is kept between calls, so a caller walks a layout by
 * passing the returned suffix back in until it is empty or the kind is kNone. The returned views
 * point into the caller's layout, whose text must outlive them.
 */
#include "core/timelayout_chunks.h"

namespace fernwick::core::timelayout {
namespace {

// Keeps words that merely begin like a short name literal: in "Janet" or "Month" a lower-case
// letter follows "Jan" or "Mon", so neither is an element.
bool StartsWithLowerCase(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

Chunk Make(std::string_view layout, size_t start, Kind kind, size_t end) {
  Chunk c;
  c.prefix = layout.substr(0, start);
  c.kind = kind;
  c.suffix = layout.substr(end);
  return c;
}

}  // namespace

Chunk NextChunk(std::string_view layout) {
  const size_t n = layout.size();
  // substr clips at the end of the layout, so a word that would run past it compares unequal.
  auto at = [&](size_t i, std::string_view word) { return layout.substr(i, word.size()) == word; };
  for (size_t i = 0; i < n; i++) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return Make(layout, i, Kind::kLongMonth, i + 7);
          if (!StartsWithLowerCase(layout.substr(i + 3))) return Make(layout, i, Kind::kMonth, i + 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return Make(layout, i, Kind::kLongWeekDay, i + 6);
          if (!StartsWithLowerCase(layout.substr(i + 3))) return Make(layout, i, Kind::kWeekDay, i + 3);
        }
        if (at(i, "MST")) return Make(layout, i, Kind::kTZ, i + 3);
        break;
      case '0':
        // The second digit less one indexes the table, so its order must follow "01" to "06"; "06"
        // takes index 5, the two-digit year.
        if (i + 1 < n && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Kind kZeroKinds[] = {Kind::kZeroMonth,  Kind::kZeroDay,    Kind::kZeroHour12,
                                                Kind::kZeroMinute, Kind::kZeroSecond, Kind::kYear};
          return Make(layout, i, kZeroKinds[layout[i + 1] - '1'], i + 2);
        }
        if (at(i, "002")) return Make(layout, i, Kind::kZeroYearDay, i + 3);
        break;
      case '1':
        // Tried before the lone "1", or "15" would become a month followed by a second.
        if (at(i, "15")) return Make(layout, i, Kind::kHour, i + 2);
        return Make(layout, i, Kind::kNumMonth, i + 1);
      case '2':
        // Tried before the lone "2", or "2006" would split into a day, a literal "0" and a
        // two-digit year.
        if (at(i, "2006")) return Make(layout, i, Kind::kLongYear, i + 4);
        return Make(layout, i, Kind::kDay, i + 1);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal underscore followed by the year.
          if (at(i + 1, "2006")) return Make(layout, i + 1, Kind::kLongYear, i + 5);
          return Make(layout, i, Kind::kUnderDay, i + 2);
        }
        if (at(i, "__2")) return Make(layout, i, Kind::kUnderYearDay, i + 3);
        break;
      case '3':
        return Make(layout, i, Kind::kHour12, i + 1);
      case '4':
        return Make(layout, i, Kind::kMinute, i + 1);
      case '5':
        return Make(layout, i, Kind::kSecond, i + 1);
      case 'P':
        if (at(i, "PM")) return Make(layout, i, Kind::kPM, i + 2);
        break;
      case 'p':
        if (at(i, "pm")) return Make(layout, i, Kind::kpm, i + 2);
        break;
      case '-':
        // Longer spellings come first because the shorter ones are their prefixes: testing "-07"
        // first would leave the "00" of "-0700" behind as literal text.
        if (at(i, "-070000")) return Make(layout, i, Kind::kNumSecondsTz, i + 7);
        if (at(i, "-07:00:00")) return Make(layout, i, Kind::kNumColonSecondsTZ, i + 9);
        if (at(i, "-0700")) return Make(layout, i, Kind::kNumTZ, i + 5);
        if (at(i, "-07:00")) return Make(layout, i, Kind::kNumColonTZ, i + 6);
        if (at(i, "-07")) return Make(layout, i, Kind::kNumShortTZ, i + 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return Make(layout, i, Kind::kISO8601SecondsTZ, i + 7);
        if (at(i, "Z07:00:00")) return Make(layout, i, Kind::kISO8601ColonSecondsTZ, i + 9);
        if (at(i, "Z0700")) return Make(layout, i, Kind::kISO8601TZ, i + 5);
        if (at(i, "Z07:00")) return Make(layout, i, Kind::kISO8601ColonTZ, i + 6);
        if (at(i, "Z07")) return Make(layout, i, Kind::kISO8601ShortTZ, i + 3);
        break;
      case '.':
      case ',':
        if (i + 1 < n && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char digit = layout[i + 1];
          size_t j = i + 1;
          while (j < n && layout[j] == digit) j++;
          // Only a run of digits that ends here is a fraction.
          if (!IsDigitAt(layout, j)) {
            Chunk c = Make(layout, i, digit == '0' ? Kind::kFracSecond0 : Kind::kFracSecond9, j);
            // The separator is not counted, so ".000" gives 3.
            c.digits = static_cast<int>(j - (i + 1));
            c.separator = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  Chunk c;
  c.prefix = layout;
  return c;
}

}  // namespace fernwick::core::timelayout
