/*
 * Logs a single warning with the total and the number skipped; `count` must be above the bound, or
 * the unsigned subtraction wraps around.
 */
#include "pipeline/watcher/entry_limit.h"

#include "core/log/log.h"

namespace fernwick::pipeline::watcher {

void WarnEntriesLeftOut(std::string_view object, std::string_view what, size_t count,
                        std::string_view first_left_out) {
  core::log::Warn().Printf("{} names {} {}, more than {}; {} of them, from {} on, are not read", object,
                           count, what, kMaxEntriesPerObject, count - kMaxEntriesPerObject, first_left_out);
}

}  // namespace fernwick::pipeline::watcher
