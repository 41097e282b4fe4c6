/*
 * Encodes file read positions as array cells, stores them in one table and finds them again under
 * either of two key forms. A save writes the three-part key with a value stamped by the clock. A
 * lookup tries that key first and the two-part key second; what a damaged value still yields comes
 * back next to the error, and the lookup decides whether it is enough. NewAckDB opens the table
 * first, dropping and reopening it once if that fails.
 */
#include "pipeline/input/file/db/ackdb.h"

#include "core/log/log.h"
#include "core/metrics/metrics.h"

namespace fernwick::pipeline::input::file::db {

namespace database = core::database;

namespace {

constexpr std::string_view kTable = "file_ackdb";

// One row read under `key`: nothing when absent; otherwise what decoded, a failure logged.
std::optional<DecodedPos> db_getPos(const database::Table& table, const database::Value& key) {
  std::optional<database::Value> value = table.Get(key);
  if (!value) return std::nullopt;
  DecodedPos decoded = db_decodePos(*value);
  // The row is still returned after a failure; GetPos looks at HasTime to see how far decoding
  // got.
  if (!decoded.error.ok()) core::log::Warn().Printf("Failed to parse position. {}", decoded.error);
  return decoded;
}

}  // namespace

// The items and their order are the stored format: change either and existing rows are no longer
// found. With the directory hash in the key, one inode met in two directories has two rows.
database::Value db_encodeFileKey2(const FileID& id) {
  return database::ArrayValue({database::UInt64Value(id.Dev), database::UInt64Value(id.INode),
                               database::UInt64Value(id.ParentDirHash)});
}

database::Value db_encodeFileKey1(const FileID& id) {
  return database::ArrayValue({database::UInt64Value(id.Dev), database::UInt64Value(id.INode)});
}

database::Value db_encodePos(int64_t pos, core::Time saved, uint64_t checksum) {
  return database::ArrayValue(
      {database::Int64Value(pos), database::TimeValue(saved), database::UInt64Value(checksum)});
}

DecodedPos db_decodePos(const database::Value& value) {
  DecodedPos out;
  core::Result<std::vector<database::Value>> items = value.AsArray();
  if (!items.ok()) {
    out.error = items.error();
    return out;
  }
  if (items->size() != 2 && items->size() != 3) {
    out.error = core::Errorf(core::ErrorKind::kCorrupt, "unexpected key. length is {}", items->size());
    return out;
  }
  core::Result<int64_t> pos = (*items)[0].AsInt64();
  if (!pos.ok()) {
    out.error = pos.error();
    return out;
  }
  // Set before the time is tried: position 100 with an unreadable time gives Pos 100 and HasTime
  // false, which GetPos skips under the three-part key but uses under the two-part one.
  out.Pos = *pos;
  if (core::Result<core::Time> saved = (*items)[1].AsTime(); !saved.ok()) {
    out.error = saved.error();
    return out;
  }
  out.HasTime = true;
  // A two-item value is complete as it is; CheckSum stays 0, as it does when the third item cannot
  // be read.
  if (items->size() == 3) {
    core::Result<uint64_t> checksum = (*items)[2].AsUInt64();
    if (!checksum.ok()) {
      out.error = checksum.error();
      return out;
    }
    out.CheckSum = *checksum;
  }
  return out;
}

core::Error AckDB::SavePos(const FileID& id, std::string_view path, const FileAckPoint& point) {
  core::Error err = tbl_->Put(db_encodeFileKey2(id), db_encodePos(point.Pos, clock_.Now(), point.CheckSum));
  if (!err.ok()) {
    core::log::Error().Printf("Failed to save ack position in DB for {}. {}", path, err);
    return err;
  }
  return {};
}

core::Error AckDB::SaveAll(const std::vector<Save>& saves) {
  std::vector<database::KeyValuePair> rows;
  rows.reserve(saves.size());
  const core::Time now = clock_.Now();
  for (const Save& save : saves) {
    rows.push_back({db_encodeFileKey2(save.id), db_encodePos(save.point.Pos, now, save.point.CheckSum)});
  }
  // The rows are moved away here, so the message below counts `saves` instead.
  core::Error err = tbl_->PutAll(std::move(rows));
  if (!err.ok())
    core::log::Error().Printf("Failed to save ack positions of {} files in DB. {}", saves.size(), err);
  return err;
}

FileAckPoint AckDB::GetPos(const FileID& id) const {
  std::optional<DecodedPos> row = db_getPos(*tbl_, db_encodeFileKey2(id));
  if (row && row->HasTime) return {row->Pos, row->CheckSum};
  row = db_getPos(*tbl_, db_encodeFileKey1(id));
  if (!row) return {};
  return {row->Pos, row->CheckSum};
}

core::Result<std::shared_ptr<AckDB>> NewAckDB(database::DB& db, core::Duration ttl, core::Clock& clock) {
  core::Result<std::shared_ptr<database::Table>> table = db.GetTable(kTable);
  if (!table.ok()) {
    core::log::Warn().Printf("Failed to open acknowledgment table. {}", table.error());
    // Counted before the drop, so a recreation that then fails is counted too.
    core::metrics::GetCounter("db_ackdb_recreate")->Increment();
    if (core::Error err = db.DropTable(true, kTable); !err.ok()) {
      core::log::Warn().Printf("Failed to drop corrupted table. {}", err);
      return err;
    }
    table = db.GetTable(kTable);
    if (!table.ok()) {
      core::log::Warn().Printf("Failed to create new acknowledgment table. {}", table.error());
      return table.error();
    }
  }
  return std::make_shared<AckDB>(std::move(*table), ttl, clock);
}

}  // namespace fernwick::pipeline::input::file::db
