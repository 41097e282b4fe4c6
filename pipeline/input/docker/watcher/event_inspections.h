// The reports of one window of the daemon's container events. The events are read on a task of their own
// as they come, and the containers they name are inspected several at once: an inspect waits while the
// engine starts, stops or removes that container (seconds, when many start together), and inspecting one
// after another would hold every later event behind it, until the containers it names are gone and so are
// their logs. A container's reports keep the order of its events (its inspects run one after another);
// those of different containers come as their inspects end.
//
// Each event gives one report: the container inspected after the event, or, when it can no longer be
// inspected (removed), what the hooks read of it as the event was read, else no object.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/http/reader.h"
#include "core/mutex.h"
#include "core/task.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/docker/watcher/provider.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::docker::watcher {

class EventInspections {
 public:
  struct Hooks {
    // Called on the reading task for each container event as it is read, before it is inspected: a record
    // of the container as it is now (may be null), reported in place of the inspect's answer if the
    // container is gone by then.
    std::function<client::ContainerPtr(const ContainerEvent&)> read;
    // Called on the reading task once nothing more is read, before the last report is given: with true
    // when the stream ended, false when it failed; not when it was closed.
    std::function<void(bool ended)> done;
  };

  // Starts reading event lines from `lines`, which must outlive this object; closing the stream under it
  // ends the read, and `closed` then tells a failed read from an ended stream. Events older than
  // `listed_at` name containers the listing may have known.
  EventInspections(std::shared_ptr<client::Client> client, core::http::LineReader& lines,
                   core::Time listed_at, std::function<bool()> closed, Hooks hooks = {});
  // Waits for the read and the inspects under way: the stream must be closed (or ended) first.
  ~EventInspections();
  EventInspections(const EventInspections&) = delete;
  EventInspections& operator=(const EventInspections&) = delete;

  // The next report; once the stream has ended and every event was reported, end-of-stream, or the error
  // that ended the read (a line that is not an event, a read that failed). After Stop, end-of-stream.
  core::Result<pipeline::watcher::Report> Next();
  // Makes a waiting and every later Next return end-of-stream at once.
  void Stop();
  // Whether an event read so far named the container.
  bool Named(const std::string& id);

 private:
  struct Event {
    std::string id;
    int64_t time = 0;            // Unix seconds
    client::ContainerPtr early;  // what the hooks read as the event was read
  };

  void Read();
  void Inspect();
  // The report of an inspect of the container an event named.
  pipeline::watcher::Report InspectFor(const Event& event);

  const std::shared_ptr<client::Client> client_;
  core::http::LineReader& lines_;
  const int64_t listedAt_;  // Unix seconds
  const std::function<bool()> closed_;
  const Hooks hooks_;

  core::Mutex mu_;
  std::condition_variable changed_;
  std::deque<Event> due_ FW_GUARDED_BY(mu_);  // to inspect now: no inspect of their container runs
  // Events of containers being inspected, by container, each to inspect after those before it.
  std::map<std::string, std::deque<Event>> behind_ FW_GUARDED_BY(mu_);
  std::unordered_set<std::string> named_ FW_GUARDED_BY(mu_);
  size_t pending_ FW_GUARDED_BY(mu_) = 0;  // events read and not yet reported
  std::deque<pipeline::watcher::Report> ready_ FW_GUARDED_BY(mu_);
  bool ended_ FW_GUARDED_BY(mu_) = false;  // nothing more is read
  core::Error end_ FW_GUARDED_BY(mu_);     // why: empty at the end of the stream
  bool stopped_ FW_GUARDED_BY(mu_) = false;

  std::vector<core::Task> inspectors_;
  core::Task reader_;  // last: it starts once everything above is there
};

}  // namespace fernwick::pipeline::input::docker::watcher
