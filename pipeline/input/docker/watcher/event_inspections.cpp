/*
 * Turns a stream of event lines into container reports. The reader task queues each event, a fixed
 * set of inspector tasks asks the client about the containers, and Next hands out the results. An
 * event moves from due_, perhaps after a wait in behind_, to ready_, with pending_ counting it
 * until its report is there. One mutex guards these queues, and one condition variable wakes both
 * the inspectors and the caller of Next.
 */
#include "pipeline/input/docker/watcher/event_inspections.h"

#include "core/log/log.h"

namespace fernwick::pipeline::input::docker::watcher {

using pipeline::watcher::EndOfStream;

EventInspections::EventInspections(std::shared_ptr<client::Client> client, core::http::LineReader& lines,
                                   core::Time listed_at, std::function<bool()> closed, Hooks hooks)
    : client_(std::move(client)),
      lines_(lines),
      listedAt_(std::chrono::duration_cast<std::chrono::seconds>(listed_at.time_since_epoch()).count()),
      closed_(std::move(closed)),
      hooks_(std::move(hooks)) {
  for (size_t i = 0; i < client::kInspectsAtOnce; i++)
    inspectors_.emplace_back("docker-inspect", [this] { Inspect(); });
  reader_ = core::Task("docker-events", [this] { Read(); });
}

EventInspections::~EventInspections() {
  // Stop does not end the reader, which returns only when its stream does. The inspectors then
  // need Stop, as they otherwise wait on due_ for good; one in the middle of an inspect finishes
  // it first.
  reader_.Join();
  Stop();
  for (core::Task& t : inspectors_) t.Join();
}

void EventInspections::Stop() {
  {
    core::MutexLock lock(mu_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool EventInspections::Named(const std::string& id) {
  core::MutexLock lock(mu_);
  return named_.contains(id);
}

core::Result<pipeline::watcher::Report> EventInspections::Next() {
  core::MutexLock lock(mu_);
  // The end of the read is not enough to finish: events still queued or being inspected owe a
  // report, so pending_ must reach zero too. A stop goes before reports that are ready, and those
  // go before the error that ended the read.
  changed_.wait(lock.unique(), [this]() FW_NO_THREAD_SAFETY_ANALYSIS {
    return stopped_ || !ready_.empty() || (ended_ && pending_ == 0);
  });
  if (stopped_) return EndOfStream();
  if (!ready_.empty()) {
    pipeline::watcher::Report report = std::move(ready_.front());
    ready_.pop_front();
    return report;
  }
  if (!end_.ok()) return end_;
  return EndOfStream();
}

void EventInspections::Read() {
  core::Error end;
  bool ended = false;  // the stream ended, neither closed nor failed
  while (true) {
    std::string_view line;
    core::Result<bool> more = lines_.ReadLine(&line);
    if (!more.ok() || !*more) {
      const core::Error err = more.ok() ? EndOfStream() : more.error();
      core::log::Debug().Printf("error = {}", err.ok() ? "EOF" : err.message());
      // A read that fails because the stream was closed leaves the error empty, so Next gives
      // end-of-stream rather than a failure.
      if (closed_()) {
        core::log::Debug().Printf("read failed, but subscriber is closed. {}", err);
      } else {
        core::log::Debug().Printf("failed to read bytes. {}", err);
        if (!pipeline::watcher::IsEndOfStream(err)) end = err;
        ended = end.ok();
      }
      break;
    }
    if (core::log::TraceEnabled()) core::log::Trace().Printf("event {}", line);
    core::Result<ContainerEvent> event = ParseContainerEvent(line);
    if (!event.ok()) {
      core::log::Warn().Printf("failed to unmarshal event. {}", event.error());
      end = event.error();
      break;
    }
    // An event without a type is taken as a container event.
    if (!event->type.empty() && event->type != "container") {
      core::log::Trace().Printf("skipping event {}", line);
      continue;
    }
    core::log::Debug().Printf("event = {}", line);
    // Called without the lock, as the hook may block; Next and the inspectors go on meanwhile.
    client::ContainerPtr early = hooks_.read ? hooks_.read(*event) : nullptr;
    Event due{std::move(event->id), event->time, std::move(early)};
    {
      core::MutexLock lock(mu_);
      pending_++;
      named_.insert(due.id);
      // An entry in behind_, even an empty one, marks a container with an event due or being
      // inspected. Of three quick events for one container, the first creates the entry and goes
      // to due_; the other two wait in the entry, and no inspector needs waking for them.
      auto behind = behind_.find(due.id);
      if (behind != behind_.end()) {
        behind->second.push_back(std::move(due));
        continue;
      }
      behind_.emplace(due.id, std::deque<Event>());
      due_.push_back(std::move(due));
    }
    changed_.notify_all();
  }
  // Before the last report is given: whoever follows on from this window knows how it ended by the time
  // its subscription does.
  if (hooks_.done && (ended || !end.ok()) && !closed_()) hooks_.done(ended);
  {
    core::MutexLock lock(mu_);
    ended_ = true;
    end_ = std::move(end);
  }
  changed_.notify_all();
}

void EventInspections::Inspect() {
  core::MutexLock lock(mu_);
  while (true) {
    changed_.wait(lock.unique(), [this]() FW_NO_THREAD_SAFETY_ANALYSIS { return stopped_ || !due_.empty(); });
    if (stopped_) return;
    Event event = std::move(due_.front());
    due_.pop_front();
    // The request runs unlocked, so that other inspectors, the reader and Next are not held up by
    // it.
    lock.unique().unlock();
    pipeline::watcher::Report report = InspectFor(event);
    lock.unique().lock();
    // Report and count change under one lock, so Next cannot see nothing pending while a report is
    // still to be added. Adding it before the container's next event becomes due keeps that
    // container's reports in order.
    ready_.push_back(std::move(report));
    pending_--;
    // The container's next event, if one came meanwhile, is inspected now that this one is done.
    auto behind = behind_.find(event.id);
    if (behind->second.empty()) {
      // With the entry gone, a later event of this container goes straight to due_.
      behind_.erase(behind);
    } else {
      due_.push_back(std::move(behind->second.front()));
      behind->second.pop_front();
    }
    changed_.notify_all();
  }
}

// A failed inspect still yields a report, never an error, so one missing container does not end
// the window.
pipeline::watcher::Report EventInspections::InspectFor(const Event& event) {
  core::Result<client::ContainerPtr> container = client_->GetContainer(event.id);
  if (container.ok()) return pipeline::watcher::Report{event.id, std::move(*container)};
  // The daemon stops and its request gave way: the container is no more gone than it was, and one being
  // followed is closed with the rest rather than drained as removed.
  if (container.error().Is(core::ErrorKind::kCanceled)) {
    return pipeline::watcher::Report{event.id, nullptr, {}, /*Unread=*/true};
  }
  if (event.early != nullptr) {
    // Gone since the event, which it outlived only on disk: as it was then, so that what it left is read.
    core::log::Debug().Printf(
        "failed to get container info for {}, reporting its record read at its start. {}", event.id,
        container.error());
    return pipeline::watcher::Report{event.id, event.early};
  }
  // Only the log level depends on this; the report is the same. Both sides are whole seconds: for
  // a listing at 100.7, an event stamped 100 is not older.
  if (event.time < listedAt_) {
    core::log::Trace().Printf("skipping unknown container {}. {}", event.id, container.error());
  } else {
    core::log::Debug().Printf("failed to get container info for {}. {}", event.id, container.error());
  }
  return pipeline::watcher::Report{event.id, nullptr};
}

}  // namespace fernwick::pipeline::input::docker::watcher
