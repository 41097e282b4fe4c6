// Small helpers for the kernel's text files (the proc and cgroup file systems): whole-file reads, lines,
// fields, and integers read the way the statistics inputs report them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pipeline/event_fields.h"

namespace fernwick::pipeline::input::system {

// Reads the whole file into `out`, replacing what it held (its capacity is kept for the next read). Kernel
// files report no size, so the file is read until its end. Errors are of kind kIo with errno set:
// "open <path>: <reason>" or "read <path>: <reason>".
core::Error ReadFile(const std::string& path, std::string& out);

// Whether the error says that the file does not exist.
bool IsNotExist(const core::Error& err);

// Calls `fn` with each line of `data` that ends with a line break, the break included. A last line
// without a break marks the end of the data and is not given: the kernel ends every line of its files.
template <typename Fn>
void ForEachLine(std::string_view data, Fn&& fn) {
  size_t start = 0;
  for (size_t end = data.find('\n'); end != std::string_view::npos; end = data.find('\n', start)) {
    fn(data.substr(start, end - start + 1));
    start = end + 1;
  }
}

// The runs of non-blank bytes of `line`, into `out` (cleared first; its capacity is reused).
void SplitFields(std::string_view line, std::vector<std::string_view>& out);

// The fields as one text, "[a b c]", the way messages print a list.
std::string FieldsText(const std::vector<std::string_view>& fields);

// Reads a decimal signed 64-bit integer. On failure returns the parser's error and sets `value` to what the
// parser yields: 0 for text that is not a number, the nearest end of the range for a number out of it.
core::Error ParseInt64(std::string_view text, int64_t& value);

// Additions and differences of counters, held at the ends of the range instead of overflowing.
inline int64_t AddSaturating(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
inline int64_t SubtractSaturating(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Reads a table file line by line: each line without its break (nor a carriage return before it), the last
// one also when it has no break. A line longer than kMaxLine ends the reading; the lines before it count,
// as do the lines read before a failed read. The buffer is the caller's, so that a reader that runs every
// interval keeps its memory and a line costs no allocation.
//
//   LineScanner lines(buffer);
//   if (core::Error err = lines.Open(path); !err.ok()) ...
//   for (std::string_view line; lines.Next(line);) ...
class LineScanner {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;

  explicit LineScanner(std::string& buffer) : buf_(buffer) {}
  ~LineScanner() { (void)Close(); }  // a close failure of a read-only file loses nothing
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;

  // Errors as ReadFile's.
  core::Error Open(const std::string& path);
  // The next line, valid until the next call; false at the end of the reading.
  bool Next(std::string_view& line);
  core::Error Close();

 private:
  bool Fill();

  std::string& buf_;
  std::string path_;
  int fd_ = -1;
  size_t begin_ = 0;  // the unread bytes are buf_[begin_, end_)
  size_t end_ = 0;
  bool eof_ = false;
};

// Reads the file, trims surrounding white space and stores the text in `fields` under `key`. An
// unreadable file is logged at debug level and leaves the fields as they were.
void ReadFileAsString(const std::string& path, std::string_view key, EventFields& fields);

}  // namespace fernwick::pipeline::input::system
