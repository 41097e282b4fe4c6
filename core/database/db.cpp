/*
 * Maps table names to files in one directory and keeps opened tables in a map, so repeated lookups
 * share one object. The public methods work under the directory's lock, shared for listing names
 * and exclusive for opening, dropping and closing; the private helpers expect it to be held
 * already. A drop closes tables and forgets them before their files are moved or deleted. Close
 * compacts the tables but leaves them in the map, so they can still be written afterwards.
 */
#include "core/database/db.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/log/log.h"

namespace fernwick::core::database {

namespace {

constexpr std::string_view kTableSuffix = ".tbl";
constexpr std::string_view kLogSuffix = ".tbl.l";

bool ValidTableName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The table a table file or log belongs to; empty for any other file.
std::string_view GetTableNameFromFile(std::string_view file) {
  // At most one suffix can match, so their order does not matter: "meta.tbl" and "meta.tbl.l" both
  // give "meta", and "meta.tbl.123" gives an empty name.
  for (std::string_view suffix : {kTableSuffix, kLogSuffix}) {
    if (file.ends_with(suffix)) return file.substr(0, file.size() - suffix.size());
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<DB>> OpenWithConfiguration(std::string path, Configuration configuration,
                                                  Clock& clock) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(fmt::format("stat {}", path), errno);
  if (!S_ISDIR(st.st_mode)) return Error("DB location should be a directory", ErrorKind::kInvalid);
  // The constructor is private, which rules out make_unique here.
  return std::unique_ptr<DB>(new DB(std::make_shared<Directory>(std::move(path), configuration, clock)));
}

Result<std::shared_ptr<Table>> DB::GetTable(std::string_view name) {
  WriterLock lock(dir_->mu);
  if (!ValidTableName(name)) return Errorf(ErrorKind::kInvalid, "invalid table name {}", name);
  if (auto it = tables_.find(name); it != tables_.end()) return it->second;
  // A table that fails to open is not remembered, so the next call tries again.
  std::shared_ptr<Table> table(new Table(dir_, std::string(name).append(kTableSuffix)));
  FW_RETURN_IF_ERROR(OpenTable(*table));
  tables_.emplace(name, table);
  return table;
}

Result<std::vector<std::string>> DB::GetTableNames() const {
  ReaderLock lock(dir_->mu);
  auto is_table_file = [](std::string_view f) {
    return f.ends_with(kTableSuffix) && ValidTableName(GetTableNameFromFile(f));
  };
  FW_ASSIGN_OR_RETURN(std::vector<std::string> files, ListDirectory(dir_->path, is_table_file));
  // The filter let through only names ending in the suffix, so the subtraction cannot underflow.
  for (std::string& file : files) file.resize(file.size() - kTableSuffix.size());
  std::sort(files.begin(), files.end());
  return files;
}

Error DB::DropTable(bool snapshot, std::string_view name) {
  if (dir_->configuration.ReadOnly) return Error("cannot drop table in readonly mode", ErrorKind::kInvalid);
  WriterLock lock(dir_->mu);
  // The name becomes part of file and directory names.
  if (!ValidTableName(name)) return Errorf(ErrorKind::kInvalid, "invalid table name {}", name);
  if (auto it = tables_.find(name); it != tables_.end()) {
    // The files are about to go, so compaction would be wasted work; a snapshot takes the log
    // along instead. If closing fails, the table stays in the map and DropDBFiles does not run.
    FW_RETURN_IF_ERROR(CloseTable(*it->second, /*compact=*/false));
    tables_.erase(it);
  }
  return DropDBFiles(snapshot, name);
}

Error DB::DropDatabase(bool snapshot) {
  if (dir_->configuration.ReadOnly)
    return Error("cannot drop database in readonly mode", ErrorKind::kInvalid);
  WriterLock lock(dir_->mu);
  for (auto& [name, table] : tables_) FW_RETURN_IF_ERROR(CloseTable(*table, /*compact=*/false));
  tables_.clear();
  return DropDBFiles(snapshot, "");
}

// Moves (with `snapshot`) or deletes the files of one table, or of all tables when `name` is empty. One
// table loses its table file and log only; the whole database every file with ".tbl" in its name.
Error DB::DropDBFiles(bool snapshot, std::string_view name) {
  std::string prefix = std::string(name).append(kTableSuffix);
  // The prefix also matches compaction files such as "meta.tbl.123"; the loop below skips those
  // when one table is dropped.
  auto is_dropped = [&](std::string_view f) {
    return name.empty() ? f.find(kTableSuffix) != f.npos : f.starts_with(prefix);
  };
  FW_ASSIGN_OR_RETURN(std::vector<std::string> files, ListDirectory(dir_->path, is_dropped));
  std::string snapshot_dir;
  if (snapshot) {
    // The directory is made before the first rename, so a failure here leaves all files in place.
    // Its name has no ".tbl" in it, so a later drop of the whole database does not pick it up.
    FW_ASSIGN_OR_RETURN(snapshot_dir, MakeSnapshotDirectory(name));
  }

  bool failed = false;
  for (const std::string& file : files) {
    if (!name.empty() && GetTableNameFromFile(file) != name) continue;
    std::string path = dir_->Join(file);
    // One failure does not stop the loop: the remaining files are still handled, and the caller
    // gets a single kIo error at the end.
    Error e = snapshot ? RenameFile(path, snapshot_dir + "/" + file) : RemoveFile(path);
    if (!e.ok()) {
      log::Warn().Printf("Failed to delete/rename database file {}. {}", path, e);
      failed = true;
    }
  }
  if (failed) return Errorf(ErrorKind::kIo, "failed to delete all database files (tableName = {})", name);
  return {};
}

Result<std::string> DB::MakeSnapshotDirectory(std::string_view name) {
  int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(dir_->clock.Now().time_since_epoch()).count();
  // At 1700000000 seconds, table "meta" gives "snapshot-meta-1700000000" and the whole database
  // "snapshot-1700000000". A second snapshot with the same name in that second fails in mkdir with
  // EEXIST.
  std::string path = dir_->Join(name.empty() ? fmt::format("snapshot-{}", seconds)
                                             : fmt::format("snapshot-{}-{}", name, seconds));
  if (::mkdir(path.c_str(), 0700) != 0) {
    // errno is captured before logging, which could overwrite it.
    Error e = Error::FromErrno(fmt::format("mkdir {}", path), errno);
    log::Error().Printf("Failed to create snapshot directory. {}", e);
    return e;
  }
  return path;
}

Error DB::Close() {
  WriterLock lock(dir_->mu);
  if (closed_) return Error("DB already closed", ErrorKind::kClosed);
  for (auto& [name, table] : tables_) {
    Error e = CloseTable(*table, /*compact=*/true);
    // closed_ is still false on this path, so a later Close is not refused.
    if (!e.ok()) return Wrap(e, "failed to close Table {}. {}", name, e);
  }
  closed_ = true;
  return {};
}

}  // namespace fernwick::core::database
