// Table: one table of the state database, held whole in memory and kept on disk as two files.
//
// For a table N the table file F = "N.tbl" holds every row as of the last compaction, and the write-ahead
// log "F.l" every put and delete since, in order. A write reaches the log before memory changes, so the
// rows are always the table file with the log applied on top. Compaction writes the rows to "F.<unix ns>",
// reads it back, renames it over F and starts an empty log: when the log reaches the configured size, when
// a table is opened with a log left by a stop without Close, and when the database closes.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/database/directory.h"
#include "core/database/rows.h"
#include "core/database/value.h"
#include "core/database/writer.h"
#include "core/error.h"
#include "core/thread_annotations.h"

namespace fernwick::core::database {

class Table {
 public:
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // A copy of the value stored under the key's bytes, or nothing.
  std::optional<Value> Get(const Value& key) const;
  // Copies of every row, in no particular order.
  std::vector<KeyValuePair> GetAll() const;
  // Stores the row in the log (flushed to disk when configured), then in memory. An error after the log
  // took the row (a compaction that failed) still leaves the row stored.
  Error Put(const Value& key, const Value& value);
  // Stores the rows in order as Put does, their records appended to the log in one write: many rows saved
  // together (positions of many files) cost one system call. On failure none is stored in memory; a stop
  // part of the way may leave the first of them in the log, each whole record being a put of its own.
  Error PutAll(std::vector<KeyValuePair> rows);
  // Removes the row; the log is always flushed to disk.
  Error Delete(const Value& key);

 private:
  friend class DB;
  Table(std::shared_ptr<const Directory> dir, std::string name)
      : dir_(std::move(dir)), name_(std::move(name)) {}

  // Opening.
  Error Open() FW_REQUIRES(dir_->mu);
  Error ReadTableFile() FW_REQUIRES(dir_->mu);
  Error ReadLog(const std::string& file) FW_REQUIRES(dir_->mu);
  void RemoveLeftoverCompaction(const std::string& file);
  Error EnsureTableFile();

  // Writing.
  // Appends the cells of whole records in one write.
  Error Write(std::span<const Value* const> records, bool flush) FW_REQUIRES(dir_->mu);
  Error EnsureLog() FW_REQUIRES(dir_->mu);
  Error RepairLog() FW_REQUIRES(dir_->mu);
  Error CreateWal() FW_REQUIRES(dir_->mu);
  Error CleanWriter(bool remove) FW_REQUIRES(dir_->mu);

  // Compaction.
  Error CompactIfRequired() FW_REQUIRES(dir_->mu);
  Error Compact(bool verify) FW_REQUIRES(dir_->mu);
  Error WriteAndVerify(const std::string& path) FW_REQUIRES(dir_->mu);

  // Closes the log; with `compact` the table file is rewritten first and the log deleted.
  Error Close(bool compact) FW_REQUIRES(dir_->mu);

  const std::shared_ptr<const Directory> dir_;
  const std::string name_;  // the table file's name, "N.tbl"
  Rows rows_ FW_GUARDED_BY(dir_->mu);
  std::optional<Writer> wal_ FW_GUARDED_BY(dir_->mu);
  // The log ends in part of a record that could not be cut off; it takes no more records until repaired.
  bool log_torn_ FW_GUARDED_BY(dir_->mu) = false;
  int64_t log_good_size_ FW_GUARDED_BY(dir_->mu) = 0;
};

}  // namespace fernwick::core::database
