// The configuration language at the text level: comment lines, section headers and key lines.
//
//   # comment            ; comment
//   key = value          (before any header: the section named by the empty text)
//   [ Output.Splunk ]    (section names and keys are lower-cased; values keep their case)
//
// There is no quoting, escaping, continuation line, inline comment or include. A line is trimmed of white
// space; a line "[...]" is a header; any other line is a key line split at its first "=" (a line without
// "=" is a key with the empty value). Within one text a repeated header starts its section afresh and a
// repeated key replaces the earlier value; Override merges texts key by key.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace fernwick::core::ini {

// The keys of one section: lower-cased key to value text.
using Values = std::map<std::string, std::string>;

struct Content {
  // Lower-cased section name to its keys.
  std::map<std::string, Values> sections;

  // The keys of a section, or nullptr.
  const Values* Find(std::string_view section) const;

  // Sets every key of `other` in the same section here, creating sections as needed; keys that `other`
  // does not name stay. A section of `other` without keys is not created.
  void Override(const Content& other);
};

// Parses one text. The result always holds the empty-named section.
Content Parse(std::string_view text);

// Reads a file descriptor to its end and parses what it read; a read error is returned instead.
Result<Content> ParseFd(int fd);

// Applies the override variables of the process environment whose names begin with `prefix` (see
// OverrideEnvFrom).
void OverrideEnv(std::string_view prefix, Content& content);

// Applies override entries ("NAME=value", in order) whose names begin with `prefix`. The rest of the name
// is section "__" key and the value is the new value; or, when the name holds no "__", the value reads
// section "__" key "=" new value, which also reaches section families and keys with dots. Section and key
// are lower-cased, the value is kept as it is. Anything else warns "Unrecognized format for environment
// variable <name>." and is skipped. The number applied is added to configuration_environment_overrides.
void OverrideEnvFrom(std::string_view prefix, Content& content, std::span<const std::string_view> entries);

}  // namespace fernwick::core::ini
