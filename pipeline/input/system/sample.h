// Sample: named counters filled from several files while one process is read; a name never written reads
// as 0, and every write adds to what the name holds. Not synchronized: one task fills and reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pipeline/event_fields.h"

namespace fernwick::pipeline::input::system {

class Sample {
 public:
  using Map = std::unordered_map<std::string, int64_t, FieldNameHash, std::equal_to<>>;

  Map Vals;

  Sample Clone() const { return *this; }
  // Adds `value` to the value stored under `name`.
  void Set(std::string_view name, int64_t value);
  int64_t Get(std::string_view name) const;
  // Adds the decimal integer the whole file holds (white space trimmed) under `name`. An unreadable file
  // logs at debug, an unparsable one at warn level; neither adds anything.
  void FromFile(std::string_view name, const std::string& path);
  // Adds, for each line of two fields, the second field's decimal value under `prefix` followed by the
  // first field. Lines of another shape and values that are not numbers are logged and skipped.
  void FromFileLines(std::string_view prefix, const std::string& path);
};

inline Sample NewSample() { return Sample(); }

}  // namespace fernwick::pipeline::input::system
