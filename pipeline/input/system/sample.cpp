/*
 * Adds up named counters that come from direct calls or from files. Both file readers parse a
 * value first and then go through Set, so a failed parse leaves the map as it was and repeated
 * names add up whatever their source.
 */
#include "pipeline/input/system/sample.h"

#include <vector>

#include "core/log/log.h"
#include "core/strings.h"
#include "pipeline/input/system/files.h"

namespace fernwick::pipeline::input::system {

void Sample::Set(std::string_view name, int64_t value) {
  auto it = Vals.find(name);
  if (it == Vals.end()) {
    Vals.emplace(std::string(name), value);
  } else {
    it->second = AddSaturating(it->second, value);
  }
}

int64_t Sample::Get(std::string_view name) const {
  // Looks the name up without inserting it, so asking for an unknown name leaves the map
  // unchanged.
  auto it = Vals.find(name);
  return it == Vals.end() ? 0 : it->second;
}

void Sample::FromFile(std::string_view name, const std::string& path) {
  std::string content;
  if (core::Error err = ReadFile(path, content); !err.ok()) {
    core::log::Debug().Printf("Failed to read {}. {}", path, err);
    return;
  }
  int64_t value = 0;
  if (core::Error err = ParseInt64(core::TrimSpace(content), value); !err.ok()) {
    core::log::Warn().Printf("Failed to parse {}. {}", path, err);
    return;
  }
  Set(name, value);
}

void Sample::FromFileLines(std::string_view prefix, const std::string& path) {
  std::string content;
  if (core::Error err = ReadFile(path, content); !err.ok()) {
    core::log::Debug().Printf("Failed to read {}", path);
    return;
  }
  std::vector<std::string_view> fields;
  std::string name;
  ForEachLine(content, [&](std::string_view line) {
    SplitFields(line, fields);
    if (fields.size() != 2) {
      core::log::Warn().Printf("Unparsable line {} from {}", line, path);
      // Leaves only the callback, so the lines after a bad one are still read.
      return;
    }
    int64_t value = 0;
    if (core::Error err = ParseInt64(fields[1], value); !err.ok()) {
      core::log::Warn().Printf("Failed to parse value on line {} from {}", line, path);
      return;
    }
    name.assign(prefix);
    // The first field keeps its punctuation: prefix "io." and line "read_bytes: 10" add 10 under
    // "io.read_bytes:".
    name.append(fields[0]);
    Set(name, value);
  });
}

}  // namespace fernwick::pipeline::input::system
