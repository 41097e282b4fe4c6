// The start hooks of the container watcher, run the moment the daemon tells that a container started. A
// container run with --rm may live a moment and its log goes with it: the hooks must not wait for the
// watcher's event windows, which are read as the watcher gets to them (seconds late on a busy host). So one
// long-lived subscription to the daemon's container starts alone, on a task of its own, runs them as each
// start comes: first it takes hold of the container's log, then it reads the container's on-disk record.
// The event windows see the same starts later and take what was read then; whichever reader sees a start
// first runs its hooks, once.
//
//   auto starts = std::make_shared<ContainerStarts>(client, hooks, clock);
//   starts->Follow(listing_began);                      // at each listing; the first one starts the task
//   client::ContainerPtr record = starts->Seen(event);  // a window read the event
//
// The subscription is reopened from a second before the last start it read (or from the second it broke,
// when it read none), so that the starts under way when it broke are read again; opening it again after a
// failure waits longer each time, up to a few seconds, and is told at the debug level only: the watcher's
// own subscriptions tell a failure of the engine that lasts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "core/close_signal.h"
#include "core/log/recurring.h"
#include "core/mutex.h"
#include "core/recent_keys.h"
#include "core/task.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/docker/watcher/provider.h"

namespace fernwick::pipeline::input::docker::watcher {

// The filter of the subscription: container starts only.
const client::EventFilters& ContainerStartFilter();

class ContainerStarts {
 public:
  ContainerStarts(std::shared_ptr<client::Client> client, StartHooks hooks, core::Clock& clock);
  // Closes the subscription and waits for its task.
  ~ContainerStarts();
  ContainerStarts(const ContainerStarts&) = delete;
  ContainerStarts& operator=(const ContainerStarts&) = delete;

  // A listing of the containers began at `began`. The first one fixes the moment before which starts run
  // no hooks (nobody followed then: the listing has those containers), and starts the subscription from a
  // second before it.
  void Follow(core::Time began);
  // Stops the subscription: its task releases the stream and ends. Seen still runs the hooks.
  void Close();

  // A window read `event`: when it tells a start after the first listing that no reader saw before, its
  // hooks run now. The record read by the hooks of the start, whoever ran them, the first time a window
  // asks for it (waiting while the subscription runs them); null when there is none, or it was handed out.
  client::ContainerPtr Seen(const ContainerEvent& event);

 private:
  struct Start {
    bool done = false;  // the hooks ran; until then, whoever asks for its record waits
    client::ContainerPtr record;
  };

  void Run(core::Time since);
  // Reads one stream until it ends, fails or is closed; moves `since` to where the next one starts.
  void ReadStream(core::Time* since);
  // The hooks of a start event once, whoever reads it first. `claim`: the record is handed back now,
  // rather than kept for the window that reads the event later.
  client::ContainerPtr Once(const ContainerEvent& event, bool claim);
  // Drops the oldest records nobody asked for, past the bounds.
  void Prune() FW_REQUIRES(mu_);

  const std::shared_ptr<client::Client> client_;
  const StartHooks hooks_;
  core::Clock& clock_;
  // Events before this moment (Unix nanoseconds) came before the first listing: nobody followed then.
  std::atomic<int64_t> firstListing_{INT64_MAX};
  core::CloseSignal closing_;

  core::Mutex mu_;
  std::condition_variable changed_;
  // The starts whose hooks ran or run, by container and moment ("id@time_nano"): the engine stamps its
  // events before it sends them, and sends those of containers that start together in another order than
  // it stamped them.
  core::RecentKeys seen_ FW_GUARDED_BY(mu_);
  // The starts whose hooks the subscription ran and whose record no window took yet, oldest first.
  std::unordered_map<std::string, Start> starts_ FW_GUARDED_BY(mu_);
  std::deque<std::string> order_ FW_GUARDED_BY(mu_);
  // Records dropped past the bound, told once while the windows lag behind.
  core::log::Recurring dropped_ FW_GUARDED_BY(mu_);
  client::Response stream_ FW_GUARDED_BY(mu_);  // the stream being read, closed by Close
  bool following_ FW_GUARDED_BY(mu_) = false;

  core::Task task_;  // last: joined before the members above go
};

}  // namespace fernwick::pipeline::input::docker::watcher
