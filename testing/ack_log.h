// AckLog: events whose acknowledgements are recorded, as (stream, position) in the order they ran. Each
// stream has one origin; the acknowledgement functions share the record, so they may run from any task and
// after the log is gone.
//
//   testing::AckLog acks;
//   source.Push(acks.Make(1, "first line"));
//   ...
//   EXPECT_EQ(acks.positions(), (std::vector<int>{1}));
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "pipeline/event.h"

namespace fernwick::testing {

class AckLog {
 public:
  using Entry = std::pair<std::string, int>;  // the stream (the origin's AckID) and the position

  AckLog();

  // The origin of `stream`, made on first use: its events' positions are ints, recorded when acknowledged.
  const pipeline::OriginRef& Origin(const std::string& stream);
  // An event at `position` of `stream`, with `message` and `time`, whose acknowledgement is recorded.
  pipeline::EventPtr Make(int position, std::string message, core::Time time = core::Time{},
                          const std::string& stream = "stream");

  // The acknowledgements that ran, in order.
  std::vector<Entry> acked() const;
  // Their positions alone.
  std::vector<int> positions() const;
  size_t size() const;

 private:
  struct Record;
  std::shared_ptr<Record> record_;
  core::Mutex origins_mu_;
  std::map<std::string, pipeline::OriginRef> origins_ FW_GUARDED_BY(origins_mu_);
};

}  // namespace fernwick::testing
