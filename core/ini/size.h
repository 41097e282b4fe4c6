// Byte sizes as written in settings: a number of bytes, optionally followed by a unit ("256", "10KiB",
// "5mB").
#pragma once

#include <cstdint>
#include <string_view>

#include "core/fields/fields.h"
#include "core/result.h"

namespace fernwick::core::ini {

// A number of bytes. It converts to and from uint64_t freely; as a type of its own it tells the settings
// readers to accept units.
class Size {
 public:
  constexpr Size() = default;
  constexpr Size(uint64_t bytes) : bytes_(bytes) {}  // NOLINT: a size is a byte count
  constexpr operator uint64_t() const { return bytes_; }
  constexpr uint64_t bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
};

// Reads decimal digits (a leading 0 makes them octal; the empty text is 0) followed directly by an optional
// unit: B or b for bytes; kB, mB, gB, tB, pB in powers of 1000; K, M, G, T, P (alone or followed by B, iB
// or b) and k, m, g, t, p (alone or followed by b) in powers of 1024. Any other text fails with
// "could not parse <text> as size", and so does a size above 2^64-1 bytes; a number that does not read
// (08, or more than 64 bits of digits) fails with the number reader's error.
Result<Size> ParseSize(std::string_view text);

}  // namespace fernwick::core::ini

template <>
struct fernwick::core::fields::IsByteSize<fernwick::core::ini::Size> : std::true_type {};
