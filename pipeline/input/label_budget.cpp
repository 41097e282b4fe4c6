/*
 * Keeps the labels of one object within a byte budget and logs the keys left out. Take charges
 * each label and notes those refused; after the last one, WarnIfCut passes the outcome to a
 * LabelWarnings. That keeps one entry per object under its lock, from the first cut until the
 * labels fit again.
 */
#include "pipeline/input/label_budget.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log/log.h"

namespace fernwick::pipeline::input {

LabelWarnings& LabelWarnings::Process() {
  static LabelWarnings* process = new LabelWarnings();  // records may still be built while the process ends
  return *process;
}

void LabelWarnings::Cut(std::string_view object, std::string_view keys, size_t bytes) {
  core::MutexLock lock(mu_);
  auto it = told_.find(object);
  if (it == told_.end()) {
    if (told_.size() >= kMaxObjects) told_.clear();
    it = told_.try_emplace(std::string(object), clock_).first;
    size_.store(told_.size(), std::memory_order_relaxed);
  }
  it->second.Occurred(keys, core::log::Warn(), core::log::getInstance(),
                      [&](const core::log::L& level, std::string_view more) {
                        level.Printf(
                            "labels and annotations of {} exceed {} bytes; left out of its events: {}{}",
                            object, bytes, keys, more);
                      });
}

void LabelWarnings::Fitted(std::string_view object, size_t bytes) {
  // Spares the lock while no object is remembered. The count is only a hint; the map is looked up
  // under the lock.
  if (size_.load(std::memory_order_relaxed) == 0) return;
  core::MutexLock lock(mu_);
  auto it = told_.find(object);
  if (it == told_.end()) return;
  // Reported before the erase, which destroys the entry.
  it->second.Cleared([&](std::string_view more) {
    core::log::Info().Printf("labels and annotations of {} fit in {} bytes again{}", object, bytes, more);
  });
  told_.erase(it);
  size_.store(told_.size(), std::memory_order_relaxed);
}

bool LabelBudget::Take(std::string_view key, std::string_view value) {
  // The 1 is for "=". With 16 bytes, app=web takes 7 and leaves 9; a key of 3 with a value of 20
  // needs 24 and is cut, yet a shorter label may still fit afterwards.
  const size_t bytes = key.size() + 1 + value.size();
  if (bytes > left_) {
    cut_.emplace_back(key);
    return false;
  }
  left_ -= bytes;
  return true;
}

void LabelBudget::WarnIfCut(std::string_view object, LabelWarnings& told) const {
  if (cut_.empty()) {
    told.Fitted(object, bytes_);
    return;
  }
  told.Cut(object, fmt::format("{}", fmt::join(cut_, ", ")), bytes_);
}

}  // namespace fernwick::pipeline::input
