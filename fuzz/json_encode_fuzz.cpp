// Every text the daemon sends as a JSON string comes from outside (log lines, field values): whatever the
// bytes, the encoding must parse as one JSON string that holds the valid characters unchanged and U+FFFD
// for each invalid byte.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernwick::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string encoded;
  if (json::EncodeString(text, encoded) != encoded.size()) std::abort();
  std::string from_bytes;
  json::EncodeBytes(std::span(data, size), from_bytes);
  if (from_bytes != encoded) std::abort();

  nlohmann::json parsed = nlohmann::json::parse(encoded, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_string()) std::abort();

  std::string want;
  for (std::string_view rest = text; !rest.empty();) {
    const auto [rune, width] = DecodeRune(rest);
    want += (rune == kRuneError && width == 1) ? std::string_view("\xEF\xBF\xBD") : rest.substr(0, width);
    rest.remove_prefix(width);
  }
  if (parsed.get<std::string>() != want) std::abort();
  return 0;
}
