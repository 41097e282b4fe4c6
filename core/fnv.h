// FNV hashes (the published offset bases and primes), which neither zlib nor OpenSSL offer.
//
// FNV-1 multiplies by the prime, then exclusive-ors each byte; FNV-1a does the two steps the other way
// round. Sum() is the hash value; its big-endian bytes are the digest.
#pragma once

#include <cstdint>
#include <string_view>

namespace fernwick::core {

template <typename T, T kOffsetBasis, T kPrime, bool kXorFirst>
class FnvHash {
 public:
  void Write(std::string_view bytes) {
    for (unsigned char c : bytes) {
      if constexpr (kXorFirst) {
        h_ ^= c;
        h_ *= kPrime;
      } else {
        h_ *= kPrime;
        h_ ^= c;
      }
    }
  }
  T Sum() const { return h_; }

 private:
  T h_ = kOffsetBasis;
};

namespace fnv {
inline constexpr uint32_t kOffset32 = 2166136261u;
inline constexpr uint32_t kPrime32 = 16777619u;
inline constexpr uint64_t kOffset64 = 14695981039346656037ull;
inline constexpr uint64_t kPrime64 = 1099511628211ull;
inline constexpr unsigned __int128 kOffset128 =
    (static_cast<unsigned __int128>(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
inline constexpr unsigned __int128 kPrime128 = (static_cast<unsigned __int128>(1) << 88) | 0x13b;
}  // namespace fnv

using Fnv1Hash32 = FnvHash<uint32_t, fnv::kOffset32, fnv::kPrime32, false>;
using Fnv1aHash32 = FnvHash<uint32_t, fnv::kOffset32, fnv::kPrime32, true>;
using Fnv1Hash64 = FnvHash<uint64_t, fnv::kOffset64, fnv::kPrime64, false>;
using Fnv1aHash64 = FnvHash<uint64_t, fnv::kOffset64, fnv::kPrime64, true>;
using Fnv1Hash128 = FnvHash<unsigned __int128, fnv::kOffset128, fnv::kPrime128, false>;
using Fnv1aHash128 = FnvHash<unsigned __int128, fnv::kOffset128, fnv::kPrime128, true>;

}  // namespace fernwick::core
