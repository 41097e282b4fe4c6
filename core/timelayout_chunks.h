// The element scanner shared by formatting and parsing of date layouts. Internal to core.
#pragma once

#include <string_view>

namespace fernwick::core::timelayout {

enum class Kind {
  kNone,  // no element: the prefix is the rest of the layout
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,  // ".000": exactly `digits` digits
  kFracSecond9,  // ".999": up to `digits` digits, trailing zeros dropped
};

struct Chunk {
  std::string_view prefix;  // literal text before the element
  Kind kind = Kind::kNone;
  std::string_view suffix;  // the layout after the element
  int digits = 0;           // fraction digits
  char separator = '.';     // fraction separator, '.' or ','
};

// The first element of `layout` with the literal text before it.
Chunk NextChunk(std::string_view layout);

}  // namespace fernwick::core::timelayout
