/*
 * Turns the body of a watch into records, one per call of Next. Next asks the framer first and
 * reads more only when it has no complete value left, so several records from one read are handed
 * out before the body is touched again. An error or the end of the body is kept in done_ and ends
 * the watch for good.
 */
#include "pipeline/input/kube/client/http/watch_response.h"

#include "core/log/log.h"

namespace fernwick::pipeline::input::kube::client::http {
namespace {

constexpr size_t kReadSize = 64 << 10;

}  // namespace

HTTPWatchResponse::~HTTPWatchResponse() {
  if (core::Error err = resp_->Close(); !err.ok()) core::log::Debug().Printf("failed to close watch. {}", err);
}

core::Error HTTPWatchResponse::Close() { return resp_->Close(); }

core::Result<WatchRecord> HTTPWatchResponse::Next() {
  if (!done_.ok()) return done_;
  while (true) {
    std::string_view text;
    core::Result<JsonFramer::Framed> framed = framer_.Next(&text);
    if (!framed.ok()) {
      done_ = framed.error();
      core::log::Debug().Printf("failed to parse pod response. {}", done_);
      return done_;
    }
    if (*framed == JsonFramer::kRecord) {
      // One bad record (invalid UTF-8 in an annotation, say) is skipped; the framing around it holds, so the
      // records after it still come.
      WatchRecord record;
      // On failure the error travels inside the record and done_ stays unset, so the caller must
      // look at unreadable before using text.
      record.unreadable = ReadRecordHead(text, &record.head);
      if (record.unreadable.ok()) record.text.assign(text);
      return record;
    }
    if (*framed == JsonFramer::kOversized) {
      WatchRecord record;
      (void)ReadRecordHead(text, &record.head);  // the first bytes are cut short: only the head counts
      record.unreadable =
          core::Errorf(core::ErrorKind::kInvalid, "the record is {} bytes long, over the limit of {}",
                       framer_.oversized_size(), max_record_);
      return record;
    }
    if (read_buf_.empty()) read_buf_.resize(kReadSize);
    core::Result<size_t> n = body_->Read(read_buf_.data(), read_buf_.size());
    if (!n.ok()) {
      done_ = n.error();
      core::log::Debug().Printf("failed to parse pod response. {}", done_);
      return done_;
    }
    // A read of zero bytes is the end of the body. Between records that is a normal end; inside an
    // open bracket the last record was cut off, which is an I/O error.
    if (*n == 0) {
      if (framer_.HasPartial()) {
        done_ = core::Error("unexpected EOF", core::ErrorKind::kIo);
        core::log::Debug().Printf("failed to parse pod response. {}", done_);
      } else {
        done_ = ErrEndOfStream();
      }
      return done_;
    }
    framer_.Feed(std::string_view(read_buf_.data(), *n));
  }
}

}  // namespace fernwick::pipeline::input::kube::client::http
