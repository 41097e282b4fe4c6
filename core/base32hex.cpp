/*
 * Regroups bytes into 5-bit digits, highest bits first.
 */
#include "core/base32hex.h"

#include <cstdint>

namespace fernwick::core {

std::string EncodeBase32Hex(std::string_view bytes) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 0x1F];
      bits -= 5;
    }
  }
  // The leftover bits are filled up with zeros on the right: 0xFF gives 31, then 111 becomes 11100
  // (28), so "VS".
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

}  // namespace fernwick::core
