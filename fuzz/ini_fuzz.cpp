// Configuration files and override variables are outside input: parse them, merge them, apply overrides,
// unmarshal the result into the configuration record and validate it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/configuration.h"
#include "core/ini/content.h"
#include "core/ini/unmarshal.h"

using namespace fernwick;

namespace {

bool HasUpperAscii(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

void CheckShape(const core::ini::Content& c) {
  for (const auto& [section, values] : c.sections) {
    if (HasUpperAscii(section)) std::abort();
    for (const auto& [key, value] : values) {
      if (HasUpperAscii(key)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  core::ini::Content content = core::ini::Parse(text);
  if (content.Find("") == nullptr) std::abort();
  CheckShape(content);

  // Merging a text over itself changes nothing; merging over an empty content keeps every non-empty section.
  core::ini::Content merged = content;
  merged.Override(content);
  if (merged.sections != content.sections) std::abort();

  // Lines of the input double as override variables.
  std::vector<std::string_view> entries;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    entries.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  core::ini::OverrideEnvFrom("F_", merged, entries);
  CheckShape(merged);

  configuration::Configuration config;
  if (core::ini::UnmarshalContent(merged, &config).ok() && config.General) (void)config.Validate(false);
  return 0;
}
