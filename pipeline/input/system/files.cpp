/*
 * Opens kernel text files read-only, copies them out whole or walks them line by line, and cuts
 * lines into fields and integers. In LineScanner, Next serves lines from the unread part of the
 * caller's buffer and calls Fill when no line break is left there. The views given by Next and
 * SplitFields point into the text they were cut from, so they last no longer than it does.
 * Failures come back as errors, except in ReadFileAsString, which logs them.
 */
#include "pipeline/input/system/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/log/log.h"
#include "core/result.h"
#include "core/strconv.h"
#include "core/strings.h"

namespace fernwick::pipeline::input::system {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether the text is an optional sign followed by decimal digits only: a number, possibly out of range.
bool IsDecimalNumber(std::string_view text) {
  // One sign is taken off: "+-5" becomes "-5", whose "-" then fails the digit test.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

core::Error ReadFile(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::FromErrno("open " + path, errno);
  constexpr size_t kChunk = 4096;
  core::Error err;
  while (true) {
    const size_t old = out.size();
    // The string grows before the read so that the bytes land in its own storage; each way out of
    // the loop body cuts off the unused tail.
    out.resize(old + kChunk);
    const ssize_t n = ::read(fd, out.data() + old, kChunk);
    if (n < 0 && errno == EINTR) {
      out.resize(old);
      continue;
    }
    if (n <= 0) {
      // errno is taken before close() can change it. Bytes from earlier reads stay in `out`.
      if (n < 0) err = core::Error::FromErrno("read " + path, errno);
      out.resize(old);
      break;
    }
    out.resize(old + static_cast<size_t>(n));
  }
  ::close(fd);
  return err;
}

bool IsNotExist(const core::Error& err) { return err.sys_errno() == ENOENT; }

void SplitFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) i++;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) i++;
    // Blanks at the end of the line leave start at the end, and no empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
}

std::string FieldsText(const std::vector<std::string_view>& fields) {
  return fmt::format("[{}]", fmt::join(fields, " "));
}

core::Error ParseInt64(std::string_view text, int64_t& value) {
  core::Result<int64_t> parsed = core::ParseInt(text);
  if (parsed.ok()) {
    value = *parsed;
    return {};
  }
  value = 0;
  // "9223372036854775808" is one above the range and gives INT64_MAX. text[0] exists here, since
  // the check demands a digit.
  if (IsDecimalNumber(text)) value = text[0] == '-' ? INT64_MIN : INT64_MAX;
  return parsed.error();
}

core::Error LineScanner::Open(const std::string& path) {
  FW_RETURN_IF_ERROR(Close());
  path_ = path;
  // Reset before the open, so that after a failed one Next finds nothing unread and returns false.
  begin_ = end_ = 0;
  eof_ = false;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return core::Error::FromErrno("open " + path, errno);
  // Room for the longest line and one read behind it.
  if (buf_.size() < 2 * kMaxLine) buf_.resize(2 * kMaxLine);
  return {};
}

bool LineScanner::Next(std::string_view& line) {
  while (true) {
    const char* data = buf_.data();
    const void* nl = std::memchr(data + begin_, '\n', end_ - begin_);
    if (nl != nullptr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - data);
      // begin_ stays put, so further calls return false too until the next Open. 65536 bytes
      // before the break pass, 65537 do not.
      if (at - begin_ > kMaxLine) return false;
      size_t stop = at;
      if (stop > begin_ && data[stop - 1] == '\r') stop--;
      line = std::string_view(data + begin_, stop - begin_);
      begin_ = at + 1;
      return true;
    }
    // Keeps the unread part at kMaxLine bytes or less when Fill runs, which leaves at least as
    // much room behind it. Without room, read would be asked for 0 bytes and its 0 taken for the
    // end of the file.
    if (end_ - begin_ > kMaxLine) return false;
    if (eof_ || fd_ < 0) {
      if (begin_ == end_) return false;
      size_t stop = end_;
      if (data[stop - 1] == '\r') stop--;
      line = std::string_view(data + begin_, stop - begin_);
      begin_ = end_;
      return true;
    }
    if (!Fill()) eof_ = true;
  }
}

// Moves the unread bytes to the front and reads behind them; false at the end of the file or on a failed
// read.
bool LineScanner::Fill() {
  // This move is what invalidates the line handed out before.
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (true) {
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }
}

core::Error LineScanner::Close() {
  if (fd_ < 0) return {};
  // fd_ is cleared first, so a failed close is not repeated by the destructor on a number that may
  // by then belong to another file.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return core::Error::FromErrno("close " + path_, errno);
  return {};
}

void ReadFileAsString(const std::string& path, std::string_view key, EventFields& fields) {
  std::string content;
  if (core::Error err = ReadFile(path, content); !err.ok()) {
    core::log::Debug().Printf("Failed to read {}. {}", path, err);
    return;
  }
  // A value already under the key is replaced; an empty file stores an empty text.
  fields.V.insert_or_assign(std::string(key), FieldValue(core::TrimSpace(content)));
}

}  // namespace fernwick::pipeline::input::system
