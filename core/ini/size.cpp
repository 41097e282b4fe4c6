#include "core/ini/size.h"

#include "core/strconv.h"

namespace fernwick::core::ini {
namespace {

constexpr uint64_t Power(uint64_t base, int exponent) {
  uint64_t v = 1;
  for (int i = 0; i < exponent; i++) v *= base;
  return v;
}

// The position of a unit letter in "kmgtp", "KMGTP", or -1.
int UnitExponent(char c, std::string_view letters) {
  const size_t i = letters.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i) + 1;
}

// The factor of a unit, or 0 when the text is not one.
uint64_t UnitFactor(std::string_view unit) {
  if (unit.empty() || unit == "B" || unit == "b") return 1;
  const std::string_view rest = unit.substr(1);
  if (int e = UnitExponent(unit[0], "kmgtp"); e > 0) {
    if (rest == "B") return Power(1000, e);
    if (rest.empty() || rest == "b") return Power(1024, e);
    return 0;
  }
  if (int e = UnitExponent(unit[0], "KMGTP"); e > 0) {
    if (rest.empty() || rest == "B" || rest == "iB" || rest == "b") return Power(1024, e);
  }
  return 0;
}

}  // namespace

Result<Size> ParseSize(std::string_view text) {
  if (text.empty()) return Size(0);
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
  const uint64_t factor = UnitFactor(text.substr(digits));
  if (digits == 0 || factor == 0) return Errorf(ErrorKind::kInvalid, "could not parse {} as size", text);

  FW_ASSIGN_OR_RETURN(const uint64_t number, ParseUint(text.substr(0, digits), 0, 64));
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(number, factor, &bytes)) {
    return Errorf(ErrorKind::kInvalid, "could not parse {} as size", text);
  }
  return Size(bytes);
}

}  // namespace fernwick::core::ini
