#include "core/log/recurring.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/duration.h"

namespace fernwick::core::log {
namespace {

// " (57 more times in 1m0s)": whole seconds, the exact figure would only look precise.
std::string More(uint64_t times, Duration over) {
  return fmt::format(" ({} more {} in {})", times, times == 1 ? "time" : "times",
                     FormatDuration(std::chrono::floor<std::chrono::seconds>(over)));
}

}  // namespace

std::string_view Recurring::CauseOf(const core::Error& err) {
  const std::string_view message = err.message();
  const std::string_view body = err.http_body();
  if (body.empty()) return message;
  // The body ends the answer's sentence ("request failed (status = 503 ...). response:\n<body>"), and so
  // ends, as a rule, the sentences that wrap it: it is looked for from the end.
  const size_t at = message.rfind(body);
  return at == std::string_view::npos ? message : message.substr(0, at);
}

Recurring::Telling Recurring::Count(std::string_view cause, std::string* more) {
  cause = cause.substr(0, kMaxCauseBytes);
  const Time now = clock_.Now();
  auto it = std::find_if(causes_.begin(), causes_.end(), [cause](const Cause& c) { return c.key == cause; });
  if (it == causes_.end()) {
    if (causes_.empty()) since_ = now;
    if (causes_.size() >= kMaxCauses) causes_.erase(causes_.begin());
    causes_.push_back(Cause{std::string(cause), now, 0});
    return Telling::kFirst;
  }
  repeats_++;
  it->untold++;
  if (now - it->told < kSummaryEvery) return Telling::kCounted;
  *more = More(it->untold, now - it->told);
  it->told = now;
  it->untold = 0;
  return Telling::kSummary;
}

bool Recurring::Clear(std::string* more) {
  const bool repeated = repeats_ > 0;
  if (repeated) *more = More(repeats_, clock_.Now() - since_);
  causes_.clear();
  repeats_ = 0;
  return repeated;
}

}  // namespace fernwick::core::log
