// Byte sizes come from configuration files and annotations.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ini/size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernwick::core;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<ini::Size> s = ini::ParseSize(text);
  if (!s.ok()) return 0;
  // Only digits and a unit are accepted, so the value printed in bytes reads back the same.
  if (!text.empty() && (text[0] < '0' || text[0] > '9')) std::abort();
  Result<ini::Size> again = ini::ParseSize(std::to_string(s->bytes()) + "B");
  if (!again.ok() || again->bytes() != s->bytes()) std::abort();
  return 0;
}
