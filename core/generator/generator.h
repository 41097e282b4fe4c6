// Time-ordered identifiers and random UUIDs.
//
// ID128: High = creation time in Unix nanoseconds; Low = a 32-bit host-and-process salt over a 32-bit
// sequence number. ID64: Unix seconds (bits 63..32), the salt's lowest byte (31..24) and a 24-bit sequence
// (23..0). Within one second a generator counts up from a random start, so identifiers made by one process
// never repeat within a second and sort by time. Both print in base32hex: 26 and 13 characters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"

namespace fernwick::core::generator {

struct ID128 {
  int64_t High = 0;
  int64_t Low = 0;

  std::string String() const;
  core::Time Time() const { return FromUnixNanos(High); }
  int32_t HostAndProcessSalt() const { return static_cast<int32_t>(Low >> 32); }
  uint32_t SequenceNum() const { return static_cast<uint32_t>(Low); }
  bool operator==(const ID128&) const = default;
};

struct ID64 {
  int64_t Value = 0;

  std::string String() const;
  core::Time Time() const { return core::Time(std::chrono::seconds(Value >> 32)); }
  int8_t HostAndProcessSalt() const { return static_cast<int8_t>((Value >> 24) & 0xFF); }
  uint32_t SequenceNum() const { return static_cast<uint32_t>(Value & 0xFFFFFF); }
  bool operator==(const ID64&) const = default;
};

class ID128Generator {
 public:
  virtual ~ID128Generator() = default;
  virtual ID128 New() = 0;
};

class ID64Generator {
 public:
  virtual ~ID64Generator() = default;
  virtual ID64 New() = 0;
};

// Both generators are safe to share between tasks.
std::unique_ptr<ID128Generator> NewID128Generator(Clock& clock = SystemClock());
std::unique_ptr<ID64Generator> NewID64Generator(Clock& clock = SystemClock());

// A random version-4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Ends the process when the system has no
// random source.
std::string UUID4();

// The 32-bit FNV-1 hash of the host name followed by the process id (4 bytes, most significant first).
uint32_t hostAndProcessSalt();

}  // namespace fernwick::core::generator
