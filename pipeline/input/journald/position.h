// The read position of the journal input and how it is kept in the state database.
//
// Table "journald" holds two rows, both rewritten on every acknowledgement; keys are one-byte cells:
//
//   key (byte) | value cell             | meaning
//   1          | string                 | boot id of the last acknowledged entry
//   2          | uint64 (8, big-endian) | realtime microseconds of the last acknowledged entry
//
// Reading resumes from the realtime value. A stored empty boot id together with realtime 0 is no position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/database/table.h"
#include "core/database/value.h"
#include "core/error.h"
#include "core/result.h"

namespace fernwick::pipeline::input::journald {

inline constexpr std::string_view kTableName = "journald";
inline constexpr uint8_t tableKeyBootID = 1;
inline constexpr uint8_t tableKeyRealtimeUsec = 2;

// The position of one entry: what an event carries as its acknowledgement data.
struct AckData {
  std::string BootID;
  uint64_t RealtimeUsec = 0;
  uint64_t MonotonicUsec = 0;

  bool operator==(const AckData&) const = default;
};

// Decodes the two stored cells (either may be missing). No position when both are missing, or when the
// boot id is empty and the realtime 0. A cell that does not decode fails with "failed to read boot id from
// ack db. <why>" or "failed to read realtimeUsec from ack db. <why>". The monotonic time is not stored.
core::Result<std::optional<AckData>> DecodePosition(const std::optional<core::database::Value>& boot_id,
                                                    const std::optional<core::database::Value>& realtime);

// Reads the stored position from the table (see DecodePosition).
core::Result<std::optional<AckData>> LoadPosition(const core::database::Table& table);

// Writes the boot id row, then the realtime row; the first failing put ends it with its error.
core::Error SavePosition(core::database::Table& table, const AckData& position);

}  // namespace fernwick::pipeline::input::journald
