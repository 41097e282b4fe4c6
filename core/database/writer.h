// Writing database files (format.h): a write-ahead log appended to cell by cell, and whole table files.
// Package-internal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/database/format.h"
#include "core/database/rows.h"
#include "core/database/value.h"
#include "core/error.h"
#include "core/result.h"

namespace fernwick::core::database {

// An open database file, written at its end. Every write goes straight to the file, so what Append
// returned survives the process being killed; Flush makes it survive the machine stopping.
class Writer final : public ByteSink {
 public:
  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&& other) noexcept;
  // Closes the file when Close was not called.
  ~Writer() override;

  const std::string& path() const { return path_; }

  Error Append(const Value& cell) { return WriteValueToWriter(*this, cell); }
  // The cells of one record, in one write.
  Error AppendAll(std::span<const Value* const> cells) { return WriteValuesToWriter(*this, cells); }
  // fsync.
  Error Flush();
  // The file's size, version byte included.
  int64_t Size() const { return size_; }
  // Cuts the file back to `size` bytes.
  Error Truncate(int64_t size);
  Error Close();

  Result<size_t> Write(std::string_view bytes) override;

 private:
  friend Result<Writer> NewWriter(std::string path);
  Writer(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// Creates a database file that must not exist yet (permission 0600), writes its version byte and flushes it.
// An existing file fails with errno EEXIST.
Result<Writer> NewWriter(std::string path);

// Writes a complete table file at `path`, which must not exist, and flushes it to disk.
Error WriteAll(const std::string& path, const Rows& rows);

}  // namespace fernwick::core::database
