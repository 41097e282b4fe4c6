/*
 * Adds keys to a set and a queue that always change together, so the oldest can be dropped.
 */
#include "core/recent_keys.h"

namespace fernwick::core {

bool RecentKeys::Add(std::string_view key) {
  if (Contains(key)) return false;
  order_.emplace_back(*keys_.emplace(key).first);
  if (order_.size() > kept_) {
    // The front view points into the set's string, so it must be looked up before that string is
    // erased, and popped right after.
    keys_.erase(keys_.find(order_.front()));
    order_.pop_front();
  }
  return true;
}

}  // namespace fernwick::core
