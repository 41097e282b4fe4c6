// How often a text appears in another: a log line that must come once, a message that must never repeat.
#pragma once

#include <cstddef>
#include <string_view>

namespace fernwick::testing {

inline size_t Occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); !part.empty() && at != std::string_view::npos;
       at = text.find(part, at + 1))
    n++;
  return n;
}

}  // namespace fernwick::testing
