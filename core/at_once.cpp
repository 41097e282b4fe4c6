/*
 * Threads share one atomic counter and take the next index as soon as they are free, so a slow
 * item holds up only its own thread.
 */
#include "core/at_once.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/task.h"

namespace fernwick::core {

void ForEachAtOnce(const std::string& name, size_t count, size_t at_most,
                   const std::function<void(size_t)>& body) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i);
  };
  // The caller works too: 3 items with at_most 8 need 2 helpers, and no items need none.
  const size_t helpers = std::min(std::max<size_t>(at_most, 1), count) - (count > 0 ? 1 : 0);
  // Declared after next and work, so the tasks join before what they refer to is destroyed.
  std::vector<Task> tasks;
  tasks.reserve(helpers);
  for (size_t t = 0; t < helpers; t++) tasks.emplace_back(name, work);
  work();
  // The tasks join as they go.
}

}  // namespace fernwick::core
