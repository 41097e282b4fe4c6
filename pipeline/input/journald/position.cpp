/*
 * Translates between an AckData and the two cells of the state table that keep it. LoadPosition
 * fetches the cells and leaves their meaning to DecodePosition, which therefore works without a
 * table; SavePosition writes the same two rows.
 */
#include "pipeline/input/journald/position.h"

namespace fernwick::pipeline::input::journald {

using core::database::Value;

core::Result<std::optional<AckData>> DecodePosition(const std::optional<Value>& boot_id,
                                                    const std::optional<Value>& realtime) {
  AckData position;
  if (boot_id) {
    core::Result<std::string> text = boot_id->AsString();
    if (!text.ok()) return core::Wrap(text.error(), "failed to read boot id from ack db. {}", text.error());
    position.BootID = std::move(*text);
  }
  if (realtime) {
    core::Result<uint64_t> usec = realtime->AsUInt64();
    if (!usec.ok()) {
      return core::Wrap(usec.error(), "failed to read realtimeUsec from ack db. {}", usec.error());
    }
    position.RealtimeUsec = *usec;
  }
  // Both parts must be unset: an empty boot id with realtime 5 is still a position, and so is a
  // boot id with realtime 0.
  if (position.BootID.empty() && position.RealtimeUsec == 0) return std::optional<AckData>();
  return std::optional<AckData>(std::move(position));
}

core::Result<std::optional<AckData>> LoadPosition(const core::database::Table& table) {
  return DecodePosition(table.Get(core::database::ByteValue(tableKeyBootID)),
                        table.Get(core::database::ByteValue(tableKeyRealtimeUsec)));
}

// MonotonicUsec is not written, so a position loaded later has 0 there and differs under
// operator== from a saved one whose monotonic time was set.
core::Error SavePosition(core::database::Table& table, const AckData& position) {
  FW_RETURN_IF_ERROR(
      table.Put(core::database::ByteValue(tableKeyBootID), core::database::StringValue(position.BootID)));
  return table.Put(core::database::ByteValue(tableKeyRealtimeUsec),
                   core::database::UInt64Value(position.RealtimeUsec));
}

}  // namespace fernwick::pipeline::input::journald
