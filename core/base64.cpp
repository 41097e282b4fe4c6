/*
 * Appends four 6-bit digits for each three bytes, then a shorter group for the rest.
 */
#include "core/base64.h"

#include <cstdint>

namespace fernwick::core {

void AppendRawURLBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  // Rounds up: 4 bytes need 18 / 3 = 6 digits.
  out.reserve(out.size() + (n * 4 + 2) / 3);
  for (; n >= 3; n -= 3, p += 3) {
    const uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n == 0) return;
  // One byte left makes two digits, two make three; p[1] is read only if it exists.
  const uint32_t v = uint32_t{p[0]} << 16 | (n == 2 ? uint32_t{p[1]} << 8 : 0);
  out += kAlphabet[v >> 18];
  out += kAlphabet[(v >> 12) & 63];
  if (n == 2) out += kAlphabet[(v >> 6) & 63];
}

}  // namespace fernwick::core
