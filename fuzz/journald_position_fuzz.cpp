// The journal input's stored read position: two cells of the state database, which a damaged or older
// table may hold with any type and content.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/database/value.h"
#include "pipeline/input/journald/position.h"

namespace {

using fernwick::core::database::CellType;
using fernwick::core::database::MakeCell;
using fernwick::core::database::Value;

// One optional cell from the front of the input: a presence-and-type byte, a length byte, the payload.
std::optional<Value> TakeCell(const uint8_t*& data, size_t& size) {
  if (size < 2) return std::nullopt;
  const uint8_t type = data[0];
  size_t length = data[1];
  data += 2;
  size -= 2;
  if (length > size) length = size;
  std::string payload(reinterpret_cast<const char*>(data), length);
  data += length;
  size -= length;
  if (type & 0x80) return std::nullopt;  // the row is missing
  return MakeCell(static_cast<CellType>(type % 13), std::move(payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernwick::pipeline::input::journald;
  std::optional<Value> boot_id = TakeCell(data, size);
  std::optional<Value> realtime = TakeCell(data, size);
  fernwick::core::Result<std::optional<AckData>> position = DecodePosition(boot_id, realtime);
  if (!position.ok() || !position->has_value()) return 0;
  // What decodes is stored back in the table's own cells and decodes to the same position.
  const AckData& p = **position;
  if (p.BootID.empty() && p.RealtimeUsec == 0) std::abort();
  fernwick::core::Result<std::optional<AckData>> again = DecodePosition(
      fernwick::core::database::StringValue(p.BootID), fernwick::core::database::UInt64Value(p.RealtimeUsec));
  if (!again.ok() || !again->has_value() || **again != p) std::abort();
  return 0;
}
