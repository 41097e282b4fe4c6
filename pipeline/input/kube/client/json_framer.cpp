/*
 * Finds where each top-level JSON object or array ends by tracking brackets and strings byte by
 * byte. Feed appends bytes and Next scans them, keeping its position, bracket stack and string
 * state between calls, so a record may be split anywhere. Once a record outgrows the limit, its
 * bytes are counted and dropped while the same scan goes on looking for its end.
 */
#include "pipeline/input/kube/client/json_framer.h"

#include <fmt/format.h>

#include <algorithm>

namespace fernwick::pipeline::input::kube::client {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Printable(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7f ? fmt::format("'{}'", c) : fmt::format("0x{:02x}", u);
}

}  // namespace

void JsonFramer::Feed(std::string_view data) {
  // Drop what earlier records used before growing the buffer.
  if (start_ > 0 && (start_ == buf_.size() || start_ >= buf_.size() / 2)) {
    // Both offsets move together. With 100 bytes held, start_ 60 and scan_ 80, 40 bytes remain and
    // scan_ becomes 20.
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buf_.append(data);
}

// Counts only what Next has scanned: bytes just fed do not show here yet.
bool JsonFramer::HasPartial() const { return !stack_.empty(); }

core::Error JsonFramer::Fail(core::Error err) {
  failed_ = err;
  buf_.clear();
  start_ = scan_ = 0;
  stack_.clear();
  head_.clear();
  skipping_ = false;
  return err;
}

// Leaves stack_ and the string flags alone, so the scan goes on at the right depth after the bytes
// are gone.
void JsonFramer::StartSkipping(size_t scanned_to) {
  skipping_ = true;
  head_.assign(buf_, start_, std::min(kKeptHead, scanned_to - start_));
  skipped_ = scanned_to - start_;
  buf_.erase(0, scanned_to);
  start_ = scan_ = 0;
}

core::Result<JsonFramer::Framed> JsonFramer::Next(std::string_view* record) {
  if (!failed_.ok()) return failed_;
  if (stack_.empty()) {
    // Between records: skip blanks, then a record must open.
    while (start_ < buf_.size() && IsBlank(buf_[start_])) start_++;
    scan_ = start_;
    if (start_ == buf_.size()) return kNeedMore;
    char c = buf_[start_];
    if (c != '{' && c != '[') {
      return Fail(core::Errorf(core::ErrorKind::kInvalid, "invalid character {} looking for beginning of value",
                               Printable(c)));
    }
  }
  const char* data = buf_.data();
  size_t n = buf_.size();
  size_t i = scan_;
  while (i < n) {
    char c = data[i++];
    if (in_string_) {
      // The byte after a backslash is passed over whatever it is, so \" does not end the string,
      // while in \\" the quote does.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        break;
      case '{':
        stack_.push_back('}');
        break;
      case '[':
        stack_.push_back(']');
        break;
      case '}':
      case ']':
        if (stack_.empty() || stack_.back() != c) {
          return Fail(core::Errorf(core::ErrorKind::kInvalid, "invalid character {} in record", Printable(c)));
        }
        stack_.pop_back();
        if (stack_.empty()) {
          // A record of exactly max_ bytes still passes. One that is too long but complete takes
          // the skipping path too, with i set to 0 because StartSkipping has already counted and
          // erased its bytes.
          if (!skipping_ && i - start_ > max_) {
            StartSkipping(i);
            i = 0;
          }
          if (skipping_) {
            // If 12 bytes were skipped earlier and the record closes at the third byte of the new
            // data, the size is 15 and the bytes after it stay for the next record.
            oversized_size_ = skipped_ + i;
            skipping_ = false;
            buf_.erase(0, i);
            start_ = scan_ = 0;
            *record = head_;
            return kOversized;
          }
          *record = std::string_view(data + start_, i - start_);
          start_ = scan_ = i;
          return kRecord;
        }
        break;
      default:
        break;
    }
  }
  scan_ = i;
  if (skipping_) {
    skipped_ += scan_;
    buf_.clear();
    start_ = scan_ = 0;
  } else if (scan_ - start_ > max_) {
    StartSkipping(scan_);
  }
  return kNeedMore;
}

}  // namespace fernwick::pipeline::input::kube::client
