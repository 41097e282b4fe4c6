// CRC-32 and CRC-64 with any polynomial, in the reflected (LSB-first) form that zlib, Go's hash/crc32
// and hash/crc64 use: the register starts as all ones and is inverted at the end. zlib offers CRC-32 with
// the IEEE polynomial only; the others (Castagnoli, Koopman, the CRC-64 ones) are these small tables.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace fernwick::core {

// Reflected polynomials.
inline constexpr uint32_t kCrc32IEEE = 0xedb88320u;
inline constexpr uint32_t kCrc32Castagnoli = 0x82f63b78u;
inline constexpr uint32_t kCrc32Koopman = 0xeb31d82eu;
inline constexpr uint64_t kCrc64ISO = 0xd800000000000000ull;
inline constexpr uint64_t kCrc64ECMA = 0xc96c5795d7870f42ull;

template <typename T>
class CrcTable {
 public:
  explicit constexpr CrcTable(T polynomial) {
    for (unsigned i = 0; i < 256; i++) {
      T crc = i;
      for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? (crc >> 1) ^ polynomial : crc >> 1;
      table_[i] = crc;
    }
  }

  // The checksum of `bytes` continued from `crc` (0 to start).
  T Update(T crc, std::string_view bytes) const {
    crc = ~crc;
    for (unsigned char c : bytes) crc = table_[(crc ^ c) & 0xff] ^ (crc >> 8);
    return ~crc;
  }

 private:
  std::array<T, 256> table_{};
};

using Crc32Table = CrcTable<uint32_t>;
using Crc64Table = CrcTable<uint64_t>;

}  // namespace fernwick::core
