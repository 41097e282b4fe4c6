// The group of events a join pipe holds back and merges into its first event.
//
// The first event keeps its time, fields and annotations; each appended event hands its acknowledgement
// over to it (so the merged event stands for every piece it holds) and its message bytes, and is then
// dropped. The pieces are moved, not copied, until the group is released: then they are appended to the
// first message, without a separator, once. A group still held when the pipe goes (a pipeline closed
// without draining) is given up: it is read again after a restart.
#pragma once

#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/metrics/metrics.h"
#include "core/result.h"
#include "pipeline/event.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::pipes {

class HeldGroup {
 public:
  // Merges of more than one event count in `merges`; their sizes go to the shared size rates.
  explicit HeldGroup(std::string_view merges_counter);
  ~HeldGroup();
  HeldGroup(const HeldGroup&) = delete;
  HeldGroup& operator=(const HeldGroup&) = delete;

  bool empty() const { return first_ == nullptr; }
  // The first event; only while not empty.
  const Event& first() const { return *first_; }
  // The bytes held, and when holding began.
  size_t size() const { return size_; }
  core::Time started() const { return started_; }
  // Whether the last piece held ends with a line break.
  bool EndsWithLineBreak() const;

  // Whether appending a message of `bytes` would take the group past `max_size`.
  bool WouldExceed(size_t bytes, int64_t max_size) const {
    return max_size < 0 || static_cast<uint64_t>(max_size) < size_ + bytes;
  }

  // Starts a group with `event`; only while empty.
  void Start(EventPtr event, core::Time now);
  void Append(EventPtr event);
  // The merged event; the group is empty afterwards.
  EventPtr Release();

  // What a join pipe answers when its source failed with `error`: on "exhausted" the held group, when
  // there is one; on "no data" or "waiting" the held group once it has waited longer than `wait` or the
  // pipeline is closing; otherwise the error itself.
  core::Result<EventPtr> OnSourceError(core::Error error, const Context& ctx, core::Time now,
                                       core::Duration wait);

 private:
  EventPtr first_;
  std::vector<MessageBytes> rest_;  // the messages after the first, in arrival order
  size_t size_ = 0;
  core::Time started_{};
  core::metrics::Counter* merges_;
  core::metrics::Rate* merged_bytes_;
  core::metrics::Rate* merged_lines_;
};

}  // namespace fernwick::pipeline::pipes
