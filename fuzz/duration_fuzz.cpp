// Duration texts come from configuration files and annotations.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernwick::core;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Duration> d = ParseDuration(text);
  if (!d.ok()) return 0;
  // Whatever parses must print and read back to the same value.
  Result<Duration> again = ParseDuration(FormatDuration(*d));
  if (!again.ok() || *again != *d) std::abort();
  return 0;
}
