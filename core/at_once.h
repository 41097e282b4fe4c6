// ForEachAtOnce: the same work on many items, a few items at a time, each on its own thread.
//
//   ForEachAtOnce("inspect", ids.size(), 8, [&](size_t i) { records[i] = Inspect(ids[i]); });
//
// For calls that mostly wait on a peer (one slow answer should not hold up the others), not for work that
// needs the processor: at most `at_most` threads run, the calling one among them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace fernwick::core {

// Calls body(i) once for every i in [0, count), up to `at_most` calls at once; returns once every call has.
// Calls on other threads run on tasks named `name`.
void ForEachAtOnce(const std::string& name, size_t count, size_t at_most,
                   const std::function<void(size_t)>& body);

}  // namespace fernwick::core
