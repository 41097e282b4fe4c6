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

// FNV-1a 64-bit: for each byte, exclusive-or the byte, then multiply by the prime.
class Fnv1aHash64 {
 public:
  void Write(std::string_view bytes) {
    for (unsigned char c : bytes) {
      h_ ^= c;
      h_ *= 1099511628211ull;
    }
  }
  uint64_t Sum() const { return h_; }

 private:
  uint64_t h_ = 14695981039346656037ull;
};

inline uint64_t Fnv1a64(std::string_view bytes) {
  Fnv1aHash64 h;
  h.Write(bytes);
  return h.Sum();
}

}  // namespace fernwick::core
