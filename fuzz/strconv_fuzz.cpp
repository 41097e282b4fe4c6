// Numbers, booleans and quoted texts: the helpers every parser of outside input leans on.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/quote.h"
#include "core/strconv.h"
#include "core/utf8.h"

using namespace fernwick::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)ParseInt(text, 0);
  (void)ParseInt(text, 10, 32);
  (void)ParseUint(text, 16);
  (void)ParseBool(text);

  // Quoting never lets a control character or a quote through unescaped.
  std::string q = Quote(text);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  for (size_t i = 1; i + 1 < q.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(q[i]);
    if (c < 0x20 || c == 0x7F) std::abort();
    if (c == '\\')
      i++;
    else if (c == '"')
      std::abort();
  }
  if (!ValidUtf8(q)) std::abort();
  std::string t = QuoteTimeText(text);
  for (unsigned char c : t)
    if (c < 0x20 || c >= 0x80) std::abort();

  Result<double> parsed = ParseFloat(text);
  if (parsed.ok() && std::isfinite(*parsed)) {
    Result<double> back = ParseFloat(FormatFloat(*parsed));
    if (!back.ok() || *back != *parsed) std::abort();
  }

  // Every bit pattern formats in the shortest forms and reads back exactly.
  if (size >= 8) {
    double v;
    std::memcpy(&v, data, 8);
    if (std::isfinite(v)) {
      for (char format : {'g', 'e', 'f'}) {
        Result<double> back = ParseFloat(FormatFloat(v, format, -1));
        if (!back.ok() || *back != v) std::abort();
      }
      (void)FormatFloat(v, 'f', 6);
      (void)FormatFloat(v, 'g', static_cast<int>(data[0] % 20));
    }
  }
  return 0;
}
