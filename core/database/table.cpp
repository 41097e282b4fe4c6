#include "core/database/table.h"

#include <cerrno>

#include "core/database/reader.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"

namespace fernwick::core::database {

namespace {

metrics::Counter* const uncommitted_logs = metrics::GetCounter("db_uncommited_write_ahead_log_counter");
metrics::Counter* const uncommitted_compactions =
    metrics::GetCounter("db_uncommited_compacted_table_counter");
metrics::Counter* const compaction_failures = metrics::GetCounter("db_compaction_failure");

enum class FileKind { kTable, kLog, kCompaction, kOther };

// What a directory entry beginning with the table file's name is: the table file F itself, its log F.l,
// a compaction file F.<digits>, or something this database did not make.
FileKind Classify(std::string_view file, std::string_view table_file) {
  std::string_view rest = file.substr(table_file.size());
  if (rest.empty()) return FileKind::kTable;
  if (rest == ".l") return FileKind::kLog;
  if (rest.size() > 1 && rest[0] == '.' && rest.substr(1).find_first_not_of("0123456789") == rest.npos) {
    return FileKind::kCompaction;
  }
  return FileKind::kOther;
}

}  // namespace

// Opening a table applies its files oldest first, which is also their name order: the table file, then the
// log on top of it. Compaction files are leftovers of a stop during compaction and are never read: either
// their rename over F had not happened, and the table file and log still hold every row, or it had, and
// the name is gone.
Error Table::Open() {
  auto is_table_file = [&](std::string_view f) { return f.starts_with(name_); };
  FW_ASSIGN_OR_RETURN(std::vector<std::string> files, ListDirectory(dir_->path, is_table_file));
  std::vector<std::string> logs;
  Error last_read;  // of the log when there is one, else of the table file
  for (const std::string& file : files) {
    switch (Classify(file, name_)) {
      case FileKind::kTable:
        last_read = ReadTableFile();
        break;
      case FileKind::kLog:
        logs.push_back(dir_->Join(file));
        last_read = ReadLog(logs.back());
        break;
      case FileKind::kCompaction:
        if (!dir_->configuration.ReadOnly) RemoveLeftoverCompaction(dir_->Join(file));
        break;
      case FileKind::kOther:
        break;
    }
    // Damage costs the rows behind it and the opening goes on. A file that cannot be read at all (no
    // access, an I/O error) ends the opening instead: going on would rewrite the table file without it.
    if (!last_read.ok() && !last_read.Is(ErrorKind::kCorrupt)) return last_read;
  }

  // A reader beside the writing instance changes nothing. Damage at the end of what it read may be a
  // record the writer is appending right now, so it fails and lets the caller try again.
  if (dir_->configuration.ReadOnly) return last_read;

  FW_RETURN_IF_ERROR(EnsureTableFile());
  if (!logs.empty()) {
    // A log left by a stop without Close is folded into a new table file before it is deleted.
    FW_RETURN_IF_ERROR(Compact(/*verify=*/false));
    for (const std::string& log : logs) {
      if (!RemoveFile(log).ok()) log::Debug().Printf("Failed to remove {}", log);
    }
  }
  return CreateWal();
}

Error Table::ReadTableFile() {
  Error e = ReadAll(dir_->Join(name_), rows_, /*is_log=*/false);
  if (!e.ok()) {
    log::Warn().Printf("failed to read all values from table file {} - {}, relying on write-ahead-log", name_,
                       e);
  }
  return e;
}

// A log at opening time was left by a run that did not close the database. Records cut short at its end
// were never acknowledged; everything before them is applied.
Error Table::ReadLog(const std::string& file) {
  log::Debug().Printf("Found uncommitted write ahead log {}.", file);
  uncommitted_logs->Increment();
  Error e = ReadAll(file, rows_, /*is_log=*/true);
  if (!e.ok()) log::Warn().Printf("failed to read all values from write-ahead-log file {}.l - {}", name_, e);
  return e;
}

void Table::RemoveLeftoverCompaction(const std::string& file) {
  log::Debug().Printf("Found uncommitted compacted Table {}.", file);
  uncommitted_compactions->Increment();
  Error e = RemoveFile(file);
  if (!e.ok()) log::Warn().Printf("Failed to remove {}. {}", file, e);
}

Error Table::EnsureTableFile() {
  Result<Writer> created = NewWriter(dir_->Join(name_));
  if (!created.ok()) return created.error().sys_errno() == EEXIST ? Error() : created.error();
  return created->Close();
}

std::optional<Value> Table::Get(const Value& key) const {
  ReaderLock lock(dir_->mu);
  auto it = rows_.find(key.AsBytes());
  if (it == rows_.end()) return std::nullopt;
  return it->second.Value.Clone();
}

std::vector<KeyValuePair> Table::GetAll() const {
  ReaderLock lock(dir_->mu);
  std::vector<KeyValuePair> all;
  all.reserve(rows_.size());
  for (const auto& [bytes, row] : rows_) all.push_back({row.Key.Clone(), row.Value.Clone()});
  return all;
}

Error Table::Put(const Value& key, const Value& value) {
  if (dir_->configuration.ReadOnly) return Error("cannot put in table in readonly mode", ErrorKind::kInvalid);
  const Value op = ByteValue(kOpPut);
  const Value* record[] = {&key, &op, &value};
  WriterLock lock(dir_->mu);
  FW_RETURN_IF_ERROR(Write(record, dir_->configuration.Fsync));
  PutRow(rows_, key.Clone(), value.Clone());
  return CompactIfRequired();
}

Error Table::PutAll(std::vector<KeyValuePair> rows) {
  if (dir_->configuration.ReadOnly) return Error("cannot put in table in readonly mode", ErrorKind::kInvalid);
  if (rows.empty()) return {};
  const Value op = ByteValue(kOpPut);
  std::vector<const Value*> records;
  records.reserve(rows.size() * 3);
  for (const KeyValuePair& row : rows) records.insert(records.end(), {&row.Key, &op, &row.Value});
  WriterLock lock(dir_->mu);
  FW_RETURN_IF_ERROR(Write(records, dir_->configuration.Fsync));
  for (KeyValuePair& row : rows) PutRow(rows_, std::move(row.Key), std::move(row.Value));
  return CompactIfRequired();
}

Error Table::Delete(const Value& key) {
  if (dir_->configuration.ReadOnly) {
    return Error("cannot delete in table in readonly mode", ErrorKind::kInvalid);
  }
  const Value op = ByteValue(kOpDelete);
  const Value* record[] = {&key, &op};
  WriterLock lock(dir_->mu);
  FW_RETURN_IF_ERROR(Write(record, /*flush=*/true));
  DeleteRow(rows_, key.AsBytes());
  return CompactIfRequired();
}

// A write counts only once all its records are in the log, and on disk when flushing; records that failed
// part of the way are cut off again, so that the next one starts where a reader expects a key.
Error Table::Write(std::span<const Value* const> records, bool flush) {
  FW_RETURN_IF_ERROR(EnsureLog());
  log_good_size_ = wal_->Size();
  Error e = wal_->AppendAll(records);
  if (e.ok() && flush) e = wal_->Flush();
  if (!e.ok()) {
    log_torn_ = true;
    (void)RepairLog();  // the append's own error is the one to report; log_torn_ retries the repair
  }
  return e;
}

Error Table::EnsureLog() {
  if (!wal_) return CreateWal();
  if (log_torn_) return RepairLog();
  return {};
}

// A log ending in part of a record is cut back to the end of its last whole record. When even that fails,
// the rows in memory, which never took the broken record, are compacted into the table file and a new log
// replaces the broken one. Until one of the two works, nothing more is appended to it.
Error Table::RepairLog() {
  Error e = wal_->Truncate(log_good_size_);
  if (e.ok()) {
    log_torn_ = false;
    return {};
  }
  FW_RETURN_IF_ERROR(Compact(/*verify=*/false));
  return CreateWal();
}

Error Table::CreateWal() {
  if (wal_) {
    Error e = CleanWriter(/*remove=*/true);
    if (!e.ok()) {
      wal_.reset();
      log::Debug().Printf("Failed to clean old WAL file. {}", e);
    }
  }
  // The old log is gone or forgotten; should its file still be there, creating the new one fails.
  log_torn_ = false;
  Result<Writer> created = NewWriter(dir_->Join(name_ + ".l"));
  if (!created.ok()) return created.error();
  wal_ = std::move(*created);
  return {};
}

Error Table::CleanWriter(bool remove) {
  if (!wal_) return {};
  Error e = wal_->Close();
  if (e.ok() && remove) e = RemoveFile(wal_->path());
  if (!e.ok()) return e;
  wal_.reset();
  return {};
}

Error Table::CompactIfRequired() {
  if (wal_->Size() < dir_->configuration.CompactAt) return {};
  FW_RETURN_IF_ERROR(Compact(/*verify=*/true));
  return CreateWal();
}

// Writes every row to a new compaction file and renames it over the table file. Until the rename the
// table file and the log are untouched; after it the log holds only rows the table file has as well, so a
// stop at any point leaves files that open to the same rows.
Error Table::Compact(bool verify) {
  std::string path = dir_->Join(fmt::format("{}.{}", name_, UnixNanos(dir_->clock.Now())));
  Error e = WriteAll(path, rows_);
  if (!e.ok()) {
    // A half-written file would otherwise pile up with every retry until the next opening.
    if (e.sys_errno() != EEXIST) (void)RemoveFile(path);  // best effort: the write error is reported
    return e;
  }
  if (verify) FW_RETURN_IF_ERROR(WriteAndVerify(path));
  e = RenameFile(path, dir_->Join(name_));
  if (!e.ok()) {
    (void)RemoveFile(path);  // best effort: the rename error is reported
    return e;
  }
  // The new table file must be in the directory for good before the log it replaces is deleted.
  return SyncDirectory(dir_->path);
}

Error Table::WriteAndVerify(const std::string& path) {
  Rows written;
  Error e = ReadAll(path, written, /*is_log=*/false);
  if (!e.ok()) {
    log::Error().Printf("Failed to compact the table {}. {}", name_, e);
  } else if (written.size() != rows_.size()) {
    e = Errorf(ErrorKind::kIo, "unexpected number of rows written. Expected = {}, written = {}", rows_.size(),
               written.size());
  }
  if (e.ok()) return {};
  compaction_failures->Increment();
  Error removed = RemoveFile(path);
  if (!removed.ok()) log::Debug().Printf("Failed to delete file after failed compaction {}", removed);
  return e;
}

Error Table::Close(bool compact) {
  bool remove_log = compact;
  if (compact && !dir_->configuration.ReadOnly && !Compact(/*verify=*/false).ok()) {
    log::Warn().Printf("Failed to compact DB");
    // The table file lacks what the log holds; the next opening replays the log.
    remove_log = false;
  }
  return CleanWriter(remove_log);
}

}  // namespace fernwick::core::database
