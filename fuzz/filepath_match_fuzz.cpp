// File-name patterns come from configuration files and annotations. The input is a pattern, a NUL byte and
// a name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/filepath/match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernwick::core;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  std::string_view pattern = in.substr(0, nul);
  std::string_view name = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  Result<bool> m = filepath::Match(pattern, name);
  // A pattern that is well formed for one name is well formed for every name.
  Result<bool> empty = filepath::Match(pattern, "");
  if (m.ok() != empty.ok()) std::abort();
  // A pattern without special characters matches exactly itself.
  if (pattern.find_first_of("*?[\\") == std::string_view::npos) {
    if (!m.ok() || *m != (pattern == name)) std::abort();
  }
  return 0;
}
