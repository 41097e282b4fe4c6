// FNV hashes (the published offset bases and primes), which neither zlib nor OpenSSL offer.
#pragma once

#include <cstdint>
#include <string_view>

namespace fernwick::core {

// FNV-1 32-bit: for each byte, multiply by the prime, then exclusive-or the byte.
class Fnv1Hash32 {
 public:
  void Write(std::string_view bytes) {
    for (unsigned char c : bytes) {
      h_ *= 16777619u;
      h_ ^= c;
    }
  }
  uint32_t Sum() const { return h_; }

 private:
  uint32_t h_ = 2166136261u;
};

}  // namespace fernwick::core
