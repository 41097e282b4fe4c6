/*
 * Reads, seeks and splits byte streams. ReadAll and ReadAtMost drain a Reader in chunks of 16 KiB,
 * while LineReader keeps a buffer between calls, so that records and raw reads can be mixed on one
 * stream without losing bytes.
 */
#include "core/http/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace fernwick::core::http {

Result<size_t> BytesReader::Read(char* buf, size_t n) {
  // Seek may have left pos_ past the end; the inner min then makes the count 0 instead of letting
  // the subtraction wrap: with 5 bytes and pos_ 8, 5 - 5.
  size_t count = std::min(n, data_.size() - std::min(pos_, data_.size()));
  if (count > 0) std::memcpy(buf, data_.data() + pos_, count);
  pos_ += count;
  return count;
}

// With 5 bytes, kEnd and -2 give position 3. A target past the end is accepted and reads as the
// end of the stream.
Result<int64_t> BytesReader::Seek(int64_t offset, Whence whence) {
  int64_t base = whence == kSet ? 0 : whence == kCurrent ? static_cast<int64_t>(pos_) : data_.size();
  int64_t target = base + offset;
  if (target < 0) return Error("BytesReader.Seek: negative position", ErrorKind::kInvalid);
  pos_ = static_cast<size_t>(target);
  return target;
}

Result<std::string> ReadAll(Reader& reader, size_t limit) {
  std::string out;
  char chunk[16 << 10];
  while (true) {
    FW_ASSIGN_OR_RETURN(size_t n, reader.Read(chunk, sizeof(chunk)));
    if (n == 0) return out;
    // Checked before appending, so out stays within the limit; a body of exactly `limit` bytes
    // passes.
    if (out.size() + n > limit) return Errorf(ErrorKind::kInvalid, "body larger than {} bytes", limit);
    out.append(chunk, n);
  }
}

Result<std::string> ReadAtMost(Reader& reader, size_t limit) {
  std::string out;
  char chunk[16 << 10];
  while (out.size() < limit) {
    // Asks for no more than is still wanted, so what follows the limit stays in the reader.
    FW_ASSIGN_OR_RETURN(size_t n, reader.Read(chunk, std::min(sizeof(chunk), limit - out.size())));
    if (n == 0) break;
    out.append(chunk, n);
  }
  return out;
}

Result<bool> LineReader::ReadRecord(char delimiter, std::string_view* record) {
  // Bytes already searched are not searched again when more arrive, which keeps a long record cut
  // into small reads from costing quadratic time.
  size_t scanned = start_;
  while (true) {
    size_t at = buf_.find(delimiter, scanned);
    if (at != std::string::npos) {
      *record = std::string_view(buf_).substr(start_, at - start_);
      // Only the index moves here; the buffer is left as it is until the next call because *record
      // points into it.
      start_ = at + 1;
      return true;
    }
    scanned = buf_.size();
    if (buf_.size() - start_ > max_) {
      return Errorf(ErrorKind::kInvalid, "line longer than {} bytes", max_);
    }
    if (eof_) {
      // A stream that ends in the delimiter gives no extra empty record.
      if (start_ == buf_.size()) return false;
      *record = std::string_view(buf_).substr(start_);
      start_ = buf_.size();
      return true;
    }
    // Keep only the unread part before filling more.
    if (start_ > 0) {
      buf_.erase(0, start_);
      // Positions shift with the erased bytes: with 10 bytes buffered and start_ 6, scanned goes
      // from 10 to 4.
      scanned -= start_;
      start_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + (16 << 10));
    Result<size_t> n = reader_.Read(buf_.data() + old, buf_.size() - old);
    // Cuts the buffer back to what was really read, also on failure, so that the filler bytes are
    // not taken for data.
    buf_.resize(old + (n.ok() ? *n : 0));
    if (!n.ok()) return n.error();
    if (*n == 0) eof_ = true;
  }
}

Result<bool> LineReader::ReadLine(std::string_view* line) {
  FW_ASSIGN_OR_RETURN(bool more, ReadRecord('\n', line));
  if (more && !line->empty() && line->back() == '\r') line->remove_suffix(1);
  return more;
}

Result<size_t> LineReader::Read(char* buf, size_t n) {
  // Returns buffered bytes alone, even when fewer than n, rather than risk blocking on the stream
  // for the rest.
  if (start_ < buf_.size()) {
    size_t count = std::min(n, buf_.size() - start_);
    std::memcpy(buf, buf_.data() + start_, count);
    start_ += count;
    return count;
  }
  if (eof_) return size_t{0};
  return reader_.Read(buf, n);
}

}  // namespace fernwick::core::http
