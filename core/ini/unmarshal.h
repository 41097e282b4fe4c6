// Typed unmarshalling: fills a described record (core/fields) from a Content.
//
// The top record's fields are sections: a record or an optional record is filled from the section named
// by the field's first INI name that the content has (an optional one is made only then); a map of records
// is a section family, filled from every section whose name begins with the field's INI name, under the
// rest of the name. A section record's fields are keys: each INI name present sets the field (the last one
// present wins); a map is a key family, filled from every key that begins with its INI name, under the rest
// of the key. A key that is missing leaves its field as it was.
//
// Values: an empty text gives the empty text, false or 0; numbers read with base prefixes (0x, 0o, 0b, a
// leading 0 for octal) and underscores between digits; int and uint are 32-bit; durations as "1h30m";
// sizes with ParseSize; regular expressions in the RE2 syntax; zones by database name. An optional is made
// present by its key even with an empty value, except that an empty regular expression or zone stays absent.
#pragma once

#include "core/error.h"
#include "core/fields/fields.h"
#include "core/ini/content.h"

namespace fernwick::core::ini {

// Fills `target`, described by `record`. The first failure ends the walk with
// "section [<section>], key='<key>'. Failed to parse. <reason>"; what was filled before it stays.
Error UnmarshalContent(const Content& content, const fields::Record& record, void* target);

template <fields::Described T>
Error UnmarshalContent(const Content& content, T* target) {
  if (target == nullptr) return Errorf(ErrorKind::kInvalid, "v should be a pointer to a struct");
  return UnmarshalContent(content, T::Descriptor(), target);
}

}  // namespace fernwick::core::ini
