// JsonFramer: cuts a byte stream into complete top-level JSON values, the framing of a watch body. The
// server writes one object per record, usually one per line, but a record may arrive in pieces and several
// may share one read; the framer only finds where each value ends (strings and escapes respected) and
// leaves decoding to whoever reads the record.
//
//   JsonFramer framer;
//   framer.Feed(bytes_read);
//   std::string_view record;
//   while (*framer.Next(&record)) Handle(record);   // false: more bytes needed
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace fernwick::pipeline::input::kube::client {

class JsonFramer {
 public:
  static constexpr size_t kDefaultMaxRecord = 16 << 20;

  explicit JsonFramer(size_t max_record = kDefaultMaxRecord) : max_(max_record) {}

  // Appends bytes that were read.
  void Feed(std::string_view data);
  // The next complete value, blanks around it dropped: true with a record, false when more bytes are
  // needed. Fails (kInvalid) when a record does not begin with "{" or "[", its brackets do not nest, or it
  // grows beyond the limit; the framer is then spent. The view stays valid until the next Feed or Next.
  core::Result<bool> Next(std::string_view* record);
  // Bytes of a record begun and not finished (blanks between records do not count).
  bool HasPartial() const;

 private:
  core::Error Fail(core::Error err);

  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // first byte of the record being framed
  size_t scan_ = 0;   // first byte not yet scanned
  std::string stack_;  // the closing brackets awaited, innermost last
  bool in_string_ = false;
  bool escaped_ = false;
  core::Error failed_;
};

}  // namespace fernwick::pipeline::input::kube::client
