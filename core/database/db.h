// DB: the state database, a directory of tables that keeps small typed rows across restarts.
//
//   FW_ASSIGN_OR_RETURN(std::unique_ptr<DB> db, OpenWithConfiguration(dir, {.CompactAt = 1 << 20}));
//   FW_ASSIGN_OR_RETURN(std::shared_ptr<Table> meta, db->GetTable("meta"));
//   FW_RETURN_IF_ERROR(meta->Put(ByteValue(1), StringValue(id)));
//   ...
//   db->Close();   // compacts every table and deletes its log
//
// One reader-writer lock serves the database and all its tables: reads share it, and every write holds it
// through its file operations, compaction included. A second process may open the same directory with
// ReadOnly beside the writing one; there is no lock between processes, and a read-only table shows what its
// files held when it was opened.
//
// Errors tell damage from failure: a file that fails its format checks gives ErrorKind::kCorrupt (dropping
// and recreating the database may help), a failed system call kIo or kNotFound (it would not).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/database/directory.h"
#include "core/database/table.h"
#include "core/database/value.h"
#include "core/error.h"
#include "core/result.h"
#include "core/thread_annotations.h"

namespace fernwick::core::database {

class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The table of that name (lower-case ASCII letters, digits and underscores), opened on the first call
  // and the same one afterwards. Opening reads its files and repairs what a stop without Close left.
  Result<std::shared_ptr<Table>> GetTable(std::string_view name);
  // The names of the tables that have a table file in the directory, ascending.
  Result<std::vector<std::string>> GetTableNames() const;
  // Closes the table when open and moves its table file and log into a new directory
  // "snapshot-<name>-<unix seconds>" (with `snapshot`) or deletes them.
  Error DropTable(bool snapshot, std::string_view name);
  // Closes every open table and moves every file of every table into "snapshot-<unix seconds>" (with
  // `snapshot`) or deletes them. The database stays open.
  Error DropDatabase(bool snapshot);
  // Compacts every open table and deletes its log. A second call fails with kClosed.
  Error Close();

 private:
  friend Result<std::unique_ptr<DB>> OpenWithConfiguration(std::string path, Configuration configuration,
                                                           Clock& clock);
  explicit DB(std::shared_ptr<Directory> dir) : dir_(std::move(dir)) {}

  // Open and close of a table under this database's lock, which the table shares: the analysis cannot see
  // that the lock behind the table's pointer is the one held here.
  static Error OpenTable(Table& table) FW_NO_THREAD_SAFETY_ANALYSIS { return table.Open(); }
  static Error CloseTable(Table& table, bool compact) FW_NO_THREAD_SAFETY_ANALYSIS {
    return table.Close(compact);
  }
  Error DropDBFiles(bool snapshot, std::string_view name) FW_REQUIRES(dir_->mu);
  Result<std::string> MakeSnapshotDirectory(std::string_view name) FW_REQUIRES(dir_->mu);

  const std::shared_ptr<Directory> dir_;
  std::map<std::string, std::shared_ptr<Table>, std::less<>> tables_ FW_GUARDED_BY(dir_->mu);
  bool closed_ FW_GUARDED_BY(dir_->mu) = false;
};

// Opens the database in an existing directory. Nothing is read, created or locked on disk until a table
// is opened. The clock names compaction files and snapshot directories.
Result<std::unique_ptr<DB>> OpenWithConfiguration(std::string path, Configuration configuration,
                                                  Clock& clock = SystemClock());

}  // namespace fernwick::core::database
