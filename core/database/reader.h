// Reading database files (format.h) back into rows. Package-internal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/database/format.h"
#include "core/database/rows.h"
#include "core/error.h"
#include "core/result.h"

namespace fernwick::core::database {

// An open database file, read from its start through a small buffer.
class Reader final : public ByteSource {
 public:
  Reader(Reader&& other) noexcept;
  ~Reader() override;

  // The next cell, or nothing at the end of the data.
  Result<std::optional<Value>> Read() { return ReadValueFromReader(*this); }
  Error Close();

  Result<size_t> ReadBytes(char* dst, size_t n) override;
  // The bytes not yet read of what the file held when it was opened.
  uint64_t Remaining() const override { return unread_ + (end_ - next_); }

 private:
  friend Result<Reader> NewReader(std::string path);
  Reader(std::string path, int fd, uint64_t size);
  Error Fill();

  std::string path_;
  int fd_ = -1;
  uint64_t unread_ = 0;  // not yet taken from the file
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t next_ = 0;
  size_t end_ = 0;
};

// Opens a database file and reads its version byte. A missing file fails with kNotFound, an empty one or
// one of another version with kCorrupt.
Result<Reader> NewReader(std::string path);

// Applies every row of a table file (`log` false) or every record of a write-ahead log (`log` true) to
// `rows`. A missing file is empty. On failure the rows before the damaged place stay applied.
Error ReadAll(const std::string& path, Rows& rows, bool is_log);

// ReadAll's loop over any source positioned after the version byte.
Error ApplyRecords(ByteSource& source, Rows& rows, bool is_log);

}  // namespace fernwick::core::database
