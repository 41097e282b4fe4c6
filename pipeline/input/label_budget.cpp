#include "pipeline/input/label_budget.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log/log.h"

namespace fernwick::pipeline::input {

bool LabelBudget::Take(std::string_view key, std::string_view value) {
  const size_t bytes = key.size() + 1 + value.size();
  if (bytes > left_) {
    cut_.emplace_back(key);
    return false;
  }
  left_ -= bytes;
  return true;
}

void LabelBudget::WarnIfCut(std::string_view object) const {
  if (cut_.empty()) return;
  core::log::Warn().Printf("labels and annotations of {} exceed {} bytes; left out of its events: {}", object,
                           bytes_, fmt::join(cut_, ", "));
}

}  // namespace fernwick::pipeline::input
