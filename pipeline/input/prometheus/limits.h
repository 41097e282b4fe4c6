// How much one scrape may read: a target that answers without end, with a single endless line, or with a
// small compressed body that inflates without end cannot make the daemon hold more than this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fernwick::pipeline::input::prometheus {

struct ParserLimits {
  static constexpr int64_t kDefaultMaxBodySize = 64 << 20;
  static constexpr size_t kDefaultMaxLineSize = 1 << 20;

  // Bytes of one body, counted after decompression; reading more fails the scrape.
  int64_t maxBodySize = kDefaultMaxBodySize;
  // Bytes of one line without its line feed; a longer line is skipped with a warning.
  size_t maxLineSize = kDefaultMaxLineSize;

  // The limits with each zero setting replaced by its default.
  static ParserLimits WithDefaults(uint64_t maxBodySize, uint64_t maxLineSize) {
    ParserLimits limits;
    if (maxBodySize != 0) limits.maxBodySize = static_cast<int64_t>(maxBodySize > INT64_MAX ? INT64_MAX : maxBodySize);
    if (maxLineSize != 0) limits.maxLineSize = static_cast<size_t>(maxLineSize);
    return limits;
  }
};

}  // namespace fernwick::pipeline::input::prometheus
