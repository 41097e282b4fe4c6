// AckLog: events whose acknowledgements are recorded, as (stream, position) in the order they ran. The
// acknowledgement functions share the record, so they may run from any task and after the log is gone.
//
//   testing::AckLog acks;
//   source.Push(acks.Make(1, "first line"));
//   ...
//   EXPECT_EQ(acks.positions(), (std::vector<int>{1}));
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "pipeline/event.h"

namespace fernwick::testing {

class AckLog {
 public:
  using Entry = std::pair<std::string, int>;  // the stream (the event's AckID) and the position

  AckLog();

  // An acknowledgement function for events of `stream` whose acknowledgement data is their position.
  std::shared_ptr<const pipeline::AckFunc> Func(std::string stream) const;
  // An event at `position` of `stream`, with `message` and `time`, whose acknowledgement is recorded.
  pipeline::EventPtr Make(int position, std::string message, core::Time time = core::Time{},
                          std::string stream = "stream") const;

  // The acknowledgements that ran, in order.
  std::vector<Entry> acked() const;
  // Their positions alone.
  std::vector<int> positions() const;
  size_t size() const;

 private:
  struct Record;
  std::shared_ptr<Record> record_;
};

}  // namespace fernwick::testing
