// AckDB: the acknowledged read position of every tailed file, kept in the state database's table
// "file_ackdb" so that a restart reads each file on from where delivery was last confirmed.
//
// Row layout (cells of core/database, numbers big-endian):
//   key    array [uint64 Dev, uint64 INode, uint64 ParentDirHash]           written and read
//          array [uint64 Dev, uint64 INode]                                 older rows, only read
//   value  array [int64 Pos, time saved, uint64 CheckSum]                   written
//          array [int64 Pos, time saved]                                    also read (checksum 0)
// Items of a stored value are read by their 8 content bytes whatever their type byte. A row whose time
// cannot be read counts as absent under the three-part key, and the older key is tried.
//
// Rows are never removed: positions of files that are gone stay until the table is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/database/db.h"
#include "core/database/value.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/result.h"
#include "pipeline/input/file/file.h"

namespace fernwick::pipeline::input::file::db {

struct FileAckPoint {
  int64_t Pos = 0;        // offset just past the last acknowledged line; 0 = the beginning
  uint64_t CheckSum = 0;  // FNV-1a 64 of the file's first bytes; 0 = unknown

  bool operator==(const FileAckPoint&) const = default;
};

class AckDB {
 public:
  AckDB(std::shared_ptr<core::database::Table> table, core::Duration ttl, core::Clock& clock)
      : tbl_(std::move(table)), ttl_(ttl), clock_(clock) {}

  // Stores the point under the file's identity; `path` only names the file in the error.
  core::Error SavePos(const FileID& id, std::string_view path, const FileAckPoint& point);
  core::Error SavePos(const File& file, const FileAckPoint& point) {
    return SavePos(file.Id, file.Path, point);
  }
  struct Save {
    FileID id;
    FileAckPoint point;
  };
  // Stores the points of many files, in order, in one write of the table.
  core::Error SaveAll(const std::vector<Save>& saves);
  // The stored point, {0, 0} when there is none. Never fails; damaged rows are logged.
  FileAckPoint GetPos(const FileID& id) const;
  FileAckPoint GetPos(const File& file) const { return GetPos(file.Id); }

  core::Duration ttl() const { return ttl_; }

  // Held by whoever takes a point from a file's state until that point is stored, so that a point taken
  // later (after a truncation, say) is never overwritten by one taken before it.
  core::Mutex& save_order() { return save_order_; }

 private:
  std::shared_ptr<core::database::Table> tbl_;
  core::Duration ttl_;  // kept for the record; stored positions do not expire
  core::Clock& clock_;
  core::Mutex save_order_;
};

// Opens the table; a table that cannot be opened is moved into a snapshot and created anew (counted in
// db_ackdb_recreate), so every file then starts from its beginning.
core::Result<std::shared_ptr<AckDB>> NewAckDB(core::database::DB& db, core::Duration ttl,
                                              core::Clock& clock = core::SystemClock());

// The cells of a row.
core::database::Value db_encodeFileKey2(const FileID& id);
core::database::Value db_encodeFileKey1(const FileID& id);
core::database::Value db_encodePos(int64_t pos, core::Time saved, uint64_t checksum);

// What a stored value holds. Decoding stops at the first item that cannot be read and keeps what was read
// before it; `error` tells why it stopped.
struct DecodedPos {
  int64_t Pos = 0;
  bool HasTime = false;
  uint64_t CheckSum = 0;
  core::Error error;
};
DecodedPos db_decodePos(const core::database::Value& value);

}  // namespace fernwick::pipeline::input::file::db
