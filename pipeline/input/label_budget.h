// What the labels and annotations of one object add to each of its events, in all. A workload's labels take
// a few hundred bytes; without a bound, one large label (or one a user copies from elsewhere) would travel
// with every event of the workload.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/log/recurring.h"
#include "core/mutex.h"

namespace fernwick::pipeline::input {

// The bytes ("key=value") that the labels and annotations of one object may add: a container, or a pod
// with its owners. A pod's events also carry its namespace's, bounded the same, so at most twice this.
inline constexpr size_t kMaxLabelBytes = 8 << 10;

// The objects warned about labels left out. An object's record is built again at every inspect, listing
// and watch record: each object is told once per set of keys left out, until its labels fit again.
class LabelWarnings {
 public:
  // Objects remembered at most; beyond them all are forgotten (and told again should their labels still
  // be cut), so that objects long gone do not pile up.
  static constexpr size_t kMaxObjects = 4096;

  explicit LabelWarnings(core::Clock& clock = core::SystemClock()) : clock_(clock) {}

  // The one that every record of the process goes through.
  static LabelWarnings& Process();

  // `keys` of `object` (its kind and name: "container web") were left out of a budget of `bytes`.
  void Cut(std::string_view object, std::string_view keys, size_t bytes);
  // Every label of `object` fitted.
  void Fitted(std::string_view object, size_t bytes);

 private:
  core::Clock& clock_;
  std::atomic<size_t> size_{0};  // of told_: a record that fits looks no further while nothing is told
  core::Mutex mu_;
  std::map<std::string, core::log::Recurring, std::less<>> told_ FW_GUARDED_BY(mu_);
};

class LabelBudget {
 public:
  explicit LabelBudget(size_t bytes = kMaxLabelBytes) : bytes_(bytes), left_(bytes) {}

  // Whether "key=value" fits in what is left, which it then takes; a key that does not fit is noted.
  bool Take(std::string_view key, std::string_view value);

  // A warning naming the object and the keys left out, when any was: once for the object and those keys
  // until its labels fit again (LabelWarnings).
  void WarnIfCut(std::string_view object, LabelWarnings& told = LabelWarnings::Process()) const;

 private:
  size_t bytes_;
  size_t left_;
  std::vector<std::string> cut_;
};

}  // namespace fernwick::pipeline::input
