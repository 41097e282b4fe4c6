// Byte streams of HTTP bodies: Reader (what a response body is), ReadSeeker (what a request body is, so that
// a retry can send it again), and LineReader, which reads a body a line at a time (event streams).
//
//   BytesReader body(batch);                        // a request body over bytes the caller keeps
//   LineReader lines(*reader);                      // over a response's BodyReader()
//   std::string_view line;
//   while (true) {
//     Result<bool> more = lines.ReadLine(&line);    // false at the end of the body
//     if (!more.ok()) return more.error();
//     if (!*more) break;
//     Handle(line);
//   }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace fernwick::core::http {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf: the count read, 0 only at the end of the stream, or an error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class ReadSeeker : public Reader {
 public:
  enum Whence { kSet = 0, kCurrent = 1, kEnd = 2 };
  // Moves the read position; returns the new position from the start.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

// A ReadSeeker over bytes it does not own; they must outlive it.
class BytesReader final : public ReadSeeker {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Reads the rest of a stream, failing with kInvalid when it holds more than `limit` bytes.
Result<std::string> ReadAll(Reader& reader, size_t limit = SIZE_MAX);
// Reads at most `limit` bytes: the rest of the stream or its first `limit` bytes.
Result<std::string> ReadAtMost(Reader& reader, size_t limit);

// A buffered reader that hands out one line or one record at a time.
class LineReader final : public Reader {
 public:
  static constexpr size_t kDefaultMaxLine = 4 << 20;

  // Lines longer than max_line bytes fail with kInvalid.
  explicit LineReader(Reader& reader, size_t max_line = kDefaultMaxLine) : reader_(reader), max_(max_line) {}

  // The next record ending in `delimiter`, without it: true with a record, false at the end of the stream.
  // A last record without delimiter is returned as a record. The view stays valid until the next call.
  Result<bool> ReadRecord(char delimiter, std::string_view* record);
  // ReadRecord with "\n"; a "\r" before the "\n" is dropped too.
  Result<bool> ReadLine(std::string_view* line);
  // Reads bytes, taking first what is buffered.
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  Reader& reader_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // first unread byte of buf_
  bool eof_ = false;
};

}  // namespace fernwick::core::http
