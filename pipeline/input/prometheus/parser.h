// The parser of the Prometheus text exposition format 0.0.4: one sample at a time, with the HELP and TYPE
// texts of its family and, for summaries and histograms, the value of the family's _count sample.
//
//   std::unique_ptr<parser> p = NewParser(body);
//   Metric m;
//   while (true) {
//     core::Result<bool> more = p->Next(m);
//     if (!more.ok()) return more.error();   // the body broke off, or was larger than allowed
//     if (!*more) break;                     // the end of the body
//     Use(m);
//   }
//
// It never rejects an exposition as a whole: a line it cannot use is skipped. Every line is read once, in
// a single pass, without regular expressions (comment_line.h).
//
// Samples of a summary or histogram are held until the _count sample of their label set (or a comment
// line, an empty line, the end of the body) ends their batch, so that each carries that count. Samples
// that can no longer receive a count are handed out at once, and a batch still waiting for its count is
// handed out without one once it holds kMaxPendingBytes: what the parser holds stays bounded whatever the
// target sends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/http/reader.h"
#include "core/result.h"
#include "pipeline/input/prometheus/limits.h"
#include "pipeline/input/prometheus/metric.h"

namespace fernwick::pipeline::input::prometheus {

class parser {
 public:
  static constexpr size_t kBufferSize = 4096;
  // The most a batch waiting for its _count holds, counted as line bytes plus a fixed cost per sample.
  static constexpr size_t kMaxPendingBytes = 16 << 20;

  parser(core::http::Reader& r, ParserLimits limits, core::Clock& clock);
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  // The next sample into `metric` (true); false after the last sample of a complete body; or the error
  // that ended the body, once every sample parsed before it was handed out. After the end every call
  // answers the same and records the totals in the rates prometheus_total_read_bytes_rate and
  // prometheus_total_read_metrics_rate again. One task calls it at a time.
  core::Result<bool> Next(Metric& metric);

  int64_t count() const { return count_; }
  int64_t totalRead() const { return totalRead_; }

 private:
  // Reads lines until the batch has samples to hand out or the body ends.
  void readBatch();
  // The next line without its line feed; false once reading has ended.
  bool readLine(std::string_view* line);
  bool fill();
  void comment(std::string_view line);
  // Scans a sample line into the next free batch slot; false when the line is dropped.
  bool scan(std::string_view line, Metric& m);

  core::http::Reader& r_;
  const ParserLimits limits_;
  const core::Time now_;
  std::string mHelpName_;
  std::shared_ptr<const std::string> mHelp_;
  std::string mTypeName_;
  std::shared_ptr<const std::string> mType_;
  int64_t count_ = 0;
  // The batch: slots [head_, size_) wait to be handed out; slots beyond size_ keep their storage for reuse.
  std::vector<Metric> batch_;
  size_t head_ = 0;
  size_t size_ = 0;
  size_t pendingBytes_ = 0;
  bool ended_ = false;
  core::Error errReader_;  // what ended the body; success for its normal end
  int64_t totalRead_ = 0;

  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t bodyRead_ = 0;  // bytes taken from r_
  std::string carry_;     // the start of a line that crosses the end of the buffer
  bool carryUsed_ = false;
  bool skipping_ = false;  // inside a line that is too long
  size_t skipped_ = 0;
};

std::unique_ptr<parser> NewParser(core::http::Reader& r, ParserLimits limits = {},
                                  core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::prometheus
