// One socket table file read into its listeners and its connections, grouped or one by one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pipeline/input/system/netsockettable/endpoint.h"
#include "pipeline/input/system/netsockettable/flat_map.h"

namespace fernwick::pipeline::input::system::netsockettable {

// A TCP state as the tables write it ("01" to "0C"), or 0 for none.
using State = uint8_t;
inline constexpr State kListen = 0x0A;
// The state's name: "ESTABLISHED", "LISTEN", ...; empty for none.
std::string_view StateName(State state);

// One socket, or the key of a group.
struct record {
  IP localAddr;
  uint16_t localPort = 0;
  IP remoteAddr;
  uint16_t remotePort = 0;
  State state = 0;
  bool operator==(const record&) const = default;
};

struct listenKey {
  IP localAddr;
  uint16_t localPort = 0;
  bool operator==(const listenKey&) const = default;
};

struct tableGroup {
  uint16_t minLocalPort = 0, maxLocalPort = 0, minRemotePort = 0, maxRemotePort = 0;
  int64_t connections = 0;
};

struct RecordHash {
  size_t operator()(const record& r) const;
  size_t operator()(const listenKey& k) const;
};

// The sizes of a table's last reading, to size the next.
struct tableSizes {
  size_t connectionsSize = 0;
  size_t listenSize = 0;
};

class table {
 public:
  FlatMap<listenKey, record, RecordHash> listen;
  FlatMap<record, tableGroup, RecordHash> groups;

  bool empty() const { return listen.empty() && groups.empty(); }

  // Reads the file `path` (the table `name`: tcp, tcp6, udp or udp6) with maps sized by `sizes`; `buffer`
  // holds its lines while they are read. False, logged at debug level, when the file cannot be read or has
  // no header line. Odd lines are logged and skipped.
  bool Read(const std::string& path, std::string_view name, const tableSizes& sizes, bool group,
            std::string& buffer);

  // Adds one line of the table (after its header).
  void AddLine(std::string_view line, const std::string& path, bool tcp, bool group);
};

}  // namespace fernwick::pipeline::input::system::netsockettable
