#include "pipeline/input/prometheus/parser.h"

#include <cstring>
#include <utility>

#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/strconv.h"
#include "core/strings.h"
#include "core/timelayout.h"
#include "pipeline/input/prometheus/comment_line.h"

namespace fernwick::pipeline::input::prometheus {
namespace {

// What a held sample costs beyond its line: the record and its strings' headers.
constexpr size_t kSampleCost = sizeof(Metric);

// Letters, digits and "_": the characters of metric and label names.
constexpr bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsCountedFamily(const std::shared_ptr<const std::string>& type) {
  return type && (*type == "summary" || *type == "histogram");
}

// Milliseconds since the epoch as a time, held at the ends of the range.
core::Time FromUnixMillis(int64_t ms) {
  int64_t ns;
  if (__builtin_mul_overflow(ms, int64_t{1'000'000}, &ns)) return ms < 0 ? core::Time::min() : core::Time::max();
  return core::FromUnixNanos(ns);
}

}  // namespace

std::string Metric::String() const {
  std::string out = "{" + host + " " + uniqueName + " " + name + " [";
  for (size_t i = 0; i < labels.size(); i++) {
    if (i > 0) out += ' ';
    out += "{" + labels[i].label + " " + labels[i].value + "}";
  }
  out += "] ";
  core::AppendFloat(out, val);
  out += ' ';
  core::AppendTime(out, ts, core::kRFC3339Nano);
  out += ' ';
  core::AppendFloat(out, counter);
  out += ' ';
  out += mType ? *mType : "<nil>";
  out += ' ';
  out += mHelp ? *mHelp : "<nil>";
  out += '}';
  return out;
}

parser::parser(core::http::Reader& r, ParserLimits limits, core::Clock& clock)
    : r_(r), limits_(limits), now_(clock.Now()), buf_(new char[kBufferSize]) {
  batch_.reserve(20);
}

core::Result<bool> parser::Next(Metric& metric) {
  for (;;) {
    if (head_ < size_) {
      std::swap(metric, batch_[head_++]);
      if (head_ == size_) head_ = size_ = pendingBytes_ = 0;
      return true;
    }
    if (ended_) {
      static core::metrics::Rate* bytes = core::metrics::GetRate("prometheus_total_read_bytes_rate");
      static core::metrics::Rate* metrics = core::metrics::GetRate("prometheus_total_read_metrics_rate");
      bytes->Value(totalRead_);
      metrics->Value(count_);
      if (errReader_.ok()) return false;
      return errReader_;
    }
    readBatch();
  }
}

void parser::readBatch() {
  std::string_view line;
  while (readLine(&line)) {
    line = core::TrimSpace(line);
    if (line.empty()) {
      mHelp_.reset();
      mType_.reset();
      return;
    }
    if (line[0] == '#') {
      comment(line);
      return;
    }
    if (size_ == batch_.size()) batch_.emplace_back();
    Metric& m = batch_[size_];
    if (!scan(line, m)) continue;
    if (core::log::TraceEnabled()) core::log::Trace().Printf("{} parsed {}", count_, line);
    count_++;

    if (m.name.compare(0, mHelpName_.size(), mHelpName_) == 0) {
      m.mHelp = mHelp_;
    } else {
      mHelpName_.clear();
      mHelp_.reset();
      m.mHelp.reset();
    }
    if (m.name.compare(0, mTypeName_.size(), mTypeName_) == 0) {
      m.mType = mType_;
    } else {
      mTypeName_.clear();
      mType_.reset();
      m.mType.reset();
    }
    size_++;
    pendingBytes_ += line.size() + kSampleCost;

    if (!IsCountedFamily(mType_)) return;  // no later line can give this batch a count
    if (EndsWith(m.name, "_count")) {
      for (size_t i = head_; i < size_; i++) batch_[i].counter = m.val;
      return;
    }
    if (pendingBytes_ >= kMaxPendingBytes) return;
  }
}

void parser::comment(std::string_view line) {
  std::string_view name, text;
  if (MatchCommentLine(line, "HELP", &name, &text)) {
    mHelpName_.assign(name);
    mHelp_ = std::make_shared<const std::string>(text);
  } else if (MatchCommentLine(line, "TYPE", &name, &text)) {
    mTypeName_.assign(name);
    mType_ = std::make_shared<const std::string>(text);
  }
}

bool parser::fill() {
  core::Result<size_t> n = r_.Read(buf_.get(), kBufferSize);
  if (!n.ok() || *n == 0) {
    ended_ = true;
    if (!n.ok()) errReader_ = n.error();
    return false;
  }
  bodyRead_ += static_cast<int64_t>(*n);
  if (bodyRead_ > limits_.maxBodySize) {
    ended_ = true;
    errReader_ = core::Errorf(core::ErrorKind::kInvalid, "body is larger than {} bytes", limits_.maxBodySize);
    return false;
  }
  pos_ = 0;
  end_ = *n;
  return true;
}

bool parser::readLine(std::string_view* line) {
  if (carryUsed_) {
    carry_.clear();
    carryUsed_ = false;
  }
  for (;;) {
    if (pos_ == end_ && (ended_ || !fill())) return false;  // a last line without line feed is dropped
    const char* start = buf_.get() + pos_;
    const size_t available = end_ - pos_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', available));
    if (lf == nullptr) {
      pos_ = end_;
      if (skipping_) {
        skipped_ += available;
      } else if (carry_.size() + available > limits_.maxLineSize) {
        skipping_ = true;
        skipped_ = carry_.size() + available;
        carry_.clear();
      } else {
        carry_.append(start, available);
      }
      continue;
    }
    const size_t n = static_cast<size_t>(lf - start);
    pos_ += n + 1;
    const size_t length = (skipping_ ? skipped_ : carry_.size()) + n;
    totalRead_ += static_cast<int64_t>(length + 1);
    if (skipping_ || length > limits_.maxLineSize) {
      core::log::Warn().Printf("skipping a line of {} bytes, longer than {} bytes", length, limits_.maxLineSize);
      skipping_ = false;
      carry_.clear();
      continue;
    }
    if (carry_.empty()) {
      *line = std::string_view(start, n);
    } else {
      carry_.append(start, n);
      carryUsed_ = true;
      *line = carry_;
    }
    return true;
  }
}

bool parser::scan(std::string_view line, Metric& m) {
  const char* s = line.data();
  const size_t n = line.size();
  size_t uniqueEnd = 0;
  size_t nameEnd = 0;
  size_t labelCount = 0;
  size_t labelStart = 0, labelEnd = 0, valueStart = 0;
  size_t valStart = 0, valEnd = 0, tsStart = 0, tsEnd = 0;
  bool hasVal = false, hasTs = false;
  int state = 0;
  size_t i = 0;
  for (; i < n; i++) {
    const char c = s[i];
    switch (state) {
      case 0:  // metric name
        if (IsNameChar(c)) break;
        if (c == '{' || c == ' ') {
          nameEnd = i;
          uniqueEnd = i + 1;
          state = c == '{' ? 1 : 7;
          break;
        }
        return false;
      case 1:  // before a label name
        if (c == ' ') break;
        if (c == '}') {
          uniqueEnd = i + 1;
          state = 7;
          break;
        }
        if (!IsNameChar(c)) return false;
        labelStart = i;
        state = 2;
        break;
      case 2:  // label name
        if (IsNameChar(c)) break;
        if (c != '=') return false;
        labelEnd = i;
        state = 3;
        break;
      case 3:  // after "="
        if (c != '"') return false;
        valueStart = i + 1;
        state = 4;
        break;
      case 4:  // label value
        if (c == '"') {
          if (labelCount == m.labels.size()) m.labels.emplace_back();
          metricLabel& l = m.labels[labelCount++];
          l.label.assign(s + labelStart, labelEnd - labelStart);
          l.value.assign(s + valueStart, i - valueStart);
          state = 6;
        } else if (c == '\\') {
          state = 5;
        }
        break;
      case 5:  // the character after a backslash
        state = 4;
        break;
      case 6:  // after the closing quote
        if (c == ',') {
          state = 1;
        } else if (c == '}') {
          uniqueEnd = i + 1;
          state = 7;
        } else {
          return false;
        }
        break;
      case 7:  // before the value
        if (c == ' ') break;
        valStart = i;
        hasVal = true;
        state = 8;
        break;
      case 8:  // value
        if (c == ' ') {
          valEnd = i;
          state = 9;
        }
        break;
      case 9:  // before the timestamp
        if (c == ' ') break;
        tsStart = i;
        hasTs = true;
        state = 10;
        break;
      case 10:  // timestamp
        if (c == ' ') {
          tsEnd = i;
          state = 11;
        }
        break;
    }
    if (state == 11) break;  // the rest of the line is ignored
  }
  if (state == 8) valEnd = n;
  if (state == 10) tsEnd = n;

  const std::string_view valText = hasVal ? line.substr(valStart, valEnd - valStart) : std::string_view();
  core::Result<double> val = core::ParseFloat(valText);
  if (!val.ok()) {
    core::log::Warn().Printf("failed to parse value as float from {} (val = {})", line, valText);
    return false;
  }
  core::Time ts = now_;
  if (hasTs) {
    core::Result<int64_t> ms = core::ParseInt(line.substr(tsStart, tsEnd - tsStart), 10, 64);
    if (!ms.ok()) {
      core::log::Warn().Printf("failed to parse ts as int from {}", line);
      return false;
    }
    ts = FromUnixMillis(*ms);
  }
  m.host.clear();
  m.uniqueName.assign(s, uniqueEnd);
  m.name.assign(s, nameEnd);
  m.labels.resize(labelCount);
  m.val = *val;
  m.ts = ts;
  m.counter = 0;
  return true;
}

std::unique_ptr<parser> NewParser(core::http::Reader& r, ParserLimits limits, core::Clock& clock) {
  return std::make_unique<parser>(r, limits, clock);
}

}  // namespace fernwick::pipeline::input::prometheus
