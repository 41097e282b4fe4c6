// What the labels and annotations of one object add to each of its events, in all. A workload's labels take
// a few hundred bytes; without a bound, one large label (or one a user copies from elsewhere) would travel
// with every event of the workload.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick::pipeline::input {

// The bytes ("key=value") that the labels and annotations of one object may add: a container, or a pod
// with its owners. A pod's events also carry its namespace's, bounded the same, so at most twice this.
inline constexpr size_t kMaxLabelBytes = 8 << 10;

class LabelBudget {
 public:
  explicit LabelBudget(size_t bytes = kMaxLabelBytes) : bytes_(bytes), left_(bytes) {}

  // Whether "key=value" fits in what is left, which it then takes; a key that does not fit is noted.
  bool Take(std::string_view key, std::string_view value);

  // One warning naming the object and the keys left out, when any was.
  void WarnIfCut(std::string_view object) const;

 private:
  size_t bytes_;
  size_t left_;
  std::vector<std::string> cut_;
};

}  // namespace fernwick::pipeline::input
