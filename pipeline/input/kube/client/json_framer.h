// JsonFramer: cuts a byte stream into complete top-level JSON values, the framing of a watch body. The
// server writes one object per record, usually one per line, but a record may arrive in pieces and several
// may share one read; the framer only finds where each value ends (strings and escapes respected) and
// leaves decoding to whoever reads the record.
//
//   JsonFramer framer;
//   framer.Feed(bytes_read);
//   std::string_view record;
//   while (*framer.Next(&record) != JsonFramer::kNeedMore) Handle(record);
//
// A record longer than the limit is not held: its first bytes are kept (they name the object), the rest is
// scanned and dropped, and Next reports it as kOversized once it ends, so that the records after it still
// come.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace fernwick::pipeline::input::kube::client {

class JsonFramer {
 public:
  static constexpr size_t kDefaultMaxRecord = 16 << 20;
  // How much of an oversized record is kept for telling what it was.
  static constexpr size_t kKeptHead = 64 << 10;

  enum Framed { kNeedMore, kRecord, kOversized };

  explicit JsonFramer(size_t max_record = kDefaultMaxRecord) : max_(max_record) {}

  // Appends bytes that were read.
  void Feed(std::string_view data);
  // The next complete value, blanks around it dropped (kRecord), or the first bytes of a value that grew
  // beyond the limit (kOversized; oversized_size() tells its length), or kNeedMore. Fails (kInvalid) when a
  // record does not begin with "{" or "[" or its brackets do not nest; the framer is then spent. The view
  // stays valid until the next Feed or Next.
  core::Result<Framed> Next(std::string_view* record);
  // Bytes of a record begun and not finished (blanks between records do not count).
  bool HasPartial() const;
  // The length of the last oversized record.
  size_t oversized_size() const { return oversized_size_; }

 private:
  core::Error Fail(core::Error err);
  // The record being framed has grown beyond the limit: keep its head, drop the rest as it is scanned.
  void StartSkipping(size_t scanned_to);

  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // first byte of the record being framed
  size_t scan_ = 0;   // first byte not yet scanned
  std::string stack_;  // the closing brackets awaited, innermost last
  bool in_string_ = false;
  bool escaped_ = false;
  core::Error failed_;

  bool skipping_ = false;  // inside an oversized record: buf_ holds only its unscanned bytes
  std::string head_;       // the first bytes of the oversized record
  size_t skipped_ = 0;     // its bytes scanned so far
  size_t oversized_size_ = 0;
};

}  // namespace fernwick::pipeline::input::kube::client
