// Prometheus bodies come from any endpoint a section or a pod annotation names. Whatever the bytes, the
// parser must not crash, must hand out the same samples however the body is cut into reads, and each
// sample must be consistent with the line it came from; the comment matcher must agree with the regular
// expressions it replaces.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/reader.h"
#include "core/log/log.h"
#include "core/regexp.h"
#include "pipeline/input/prometheus/comment_line.h"
#include "pipeline/input/prometheus/parser.h"

namespace {

using fernwick::pipeline::input::prometheus::Metric;
using fernwick::pipeline::input::prometheus::ParserLimits;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the body `step` bytes at a time.
class SteppedReader final : public fernwick::core::http::Reader {
 public:
  SteppedReader(std::string_view body, size_t step) : body_(body), step_(step) {}
  fernwick::core::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, step_, body_.size() - pos_});
    body_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string_view body_;
  size_t step_;
  size_t pos_ = 0;
};

std::vector<Metric> ParseAll(std::string_view body, size_t step, ParserLimits limits, bool* complete) {
  SteppedReader reader(body, step);
  fernwick::core::ManualClock clock;
  auto p = fernwick::pipeline::input::prometheus::NewParser(reader, limits, clock);
  std::vector<Metric> out;
  for (;;) {
    Metric m;
    fernwick::core::Result<bool> more = p->Next(m);
    if (!more.ok() || !*more) {
      *complete = more.ok();
      Check(p->totalRead() <= static_cast<int64_t>(body.size()));
      if (*complete) Check(p->count() == static_cast<int64_t>(out.size()));
      return out;
    }
    out.push_back(std::move(m));
  }
}

bool Same(const Metric& a, const Metric& b) {
  const bool values = a.val == b.val || (a.val != a.val && b.val != b.val);
  const bool counters = a.counter == b.counter || (a.counter != a.counter && b.counter != b.counter);
  return a.uniqueName == b.uniqueName && a.name == b.name && a.labels == b.labels && values && a.ts == b.ts &&
         counters && (a.mType ? b.mType && *a.mType == *b.mType : !b.mType) &&
         (a.mHelp ? b.mHelp && *a.mHelp == *b.mHelp : !b.mHelp);
}

// The comment matcher agrees with the expressions it stands for, on every line of the body.
void CheckCommentLines(std::string_view body) {
  static const fernwick::core::Regexp help =
      fernwick::core::Regexp::Compile(R"(^#\s+HELP\s+(?P<metric_name>[^\s]+)\s+(.+)$)").value();
  static const fernwick::core::Regexp type =
      fernwick::core::Regexp::Compile(R"(^#\s+TYPE\s+(?P<metric_name>[^\s]+)\s+(.+)$)").value();
  for (size_t start = 0; start <= body.size();) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    for (const auto* re : {&help, &type}) {
      std::string_view name, text;
      const bool matched =
          fernwick::pipeline::input::prometheus::MatchCommentLine(line, re == &help ? "HELP" : "TYPE", &name, &text);
      const std::vector<std::string_view> want = re->FindStringSubmatch(line);
      Check(matched == !want.empty());
      if (matched) Check(name == want[1] && text == want[2]);
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    fernwick::core::log::SetLevel("fatal");  // dropped lines warn
    return true;
  }();
  (void)quiet;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  CheckCommentLines(body);
  ParserLimits limits;
  limits.maxLineSize = 512;
  bool whole_complete = false, stepped_complete = false;
  const std::vector<Metric> whole = ParseAll(body, body.size() + 1, limits, &whole_complete);
  const std::vector<Metric> stepped = ParseAll(body, 3, limits, &stepped_complete);
  Check(whole_complete && stepped_complete);
  Check(whole.size() == stepped.size());
  for (size_t i = 0; i < whole.size(); i++) {
    const Metric& m = whole[i];
    Check(Same(m, stepped[i]));
    Check(m.uniqueName.size() <= limits.maxLineSize);
    Check(m.uniqueName.compare(0, m.name.size(), m.name) == 0);
    Check(body.find(m.uniqueName) != std::string_view::npos);
    for (const auto& l : m.labels) Check(m.uniqueName.find(l.label + "=\"" + l.value + "\"") != std::string::npos);
    const bool counted = m.mType && (*m.mType == "summary" || *m.mType == "histogram");
    Check(counted || m.counter == 0);
  }

  // A body limit below the size ends the parse with an error after what was read before it.
  if (size > 16) {
    limits.maxBodySize = static_cast<int64_t>(size / 2);
    bool complete = true;
    const std::vector<Metric> cut = ParseAll(body, 5, limits, &complete);
    Check(!complete && cut.size() <= whole.size());
  }
  return 0;
}
