// Content-Type values come from peers' answers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/http/media_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernwick::core::http;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fernwick::core::Result<std::string> type = ParseMediaType(text);
  if (type.ok()) {
    // A parsed type is lower case and names itself.
    for (char c : *type) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (!HasMediaType(*type, *type)) std::abort();
  }
  (void)HasMediaType(text, "application/json");
  return 0;
}
