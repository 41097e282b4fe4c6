// The hash functions the hashing processor offers, by their lower-cased names. A digest is the hash's
// bytes; checksums and FNV hashes give their value as big-endian bytes of their width.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace fernwick::pipeline::pipes::hashing {

inline constexpr size_t kMaxDigestSize = 64;

// Hashes each text from a fresh state; several tasks may use one at once.
class HashFunction {
 public:
  virtual ~HashFunction() = default;
  // Writes the digest of `data` to `out` and returns its length.
  virtual size_t Sum(std::string_view data, uint8_t (&out)[kMaxDigestSize]) const = 0;
};

// The function of that name ("sha256", "crc-32-castagnoli", "fnv-1a-128", ...), or nullptr.
std::unique_ptr<HashFunction> NewHashFunction(std::string_view lower_name);

}  // namespace fernwick::pipeline::pipes::hashing
