#include "pipeline/input/docker/watcher/container_starts.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/log/log.h"
#include "core/timelayout.h"
#include "pipeline/input/docker/event_line_reader.h"

namespace fernwick::pipeline::input::docker::watcher {
namespace {

using namespace std::chrono_literals;

// How Go's time.Time prints, as the windows log their streams.
constexpr std::string_view kStartsTimeText = "2006-01-02 15:04:05.999999999 -0700 MST";
// More starts than a replayed second holds on the busiest host.
constexpr size_t kStartsKept = 4096;
// Records read by the subscription that no window asked for yet: a window reads a start seconds after it
// came at most, unless it never does (its stream broke); then they go, oldest first, past this many.
constexpr size_t kRecordsKept = 1024;
// The longest start event kept whole; a longer one (a container with large labels) is cut down to what
// names it, which is all the hooks need.
constexpr size_t kMaxStartLine = 1 << 20;
// The engine sends the events of containers that start together in another order than it stamped them:
// a stream opened again starts this much before the last start read.
constexpr core::Duration kReplay = 1s;
// A stream that lasted this long is opened again at once when it ends (the client ends every exchange
// after its timeout); one that failed sooner, after a pause that doubles each time up to the last.
constexpr core::Duration kSteady = 1s;
constexpr core::Duration kFirstPause = 100ms;
constexpr core::Duration kLastPause = 5s;

core::Time StartsWholeSeconds(core::Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// The one cause of dropped records: the windows lag behind the starts.
constexpr std::string_view kDroppedCause = "records of started containers dropped";

}  // namespace

const client::EventFilters& ContainerStartFilter() {
  static const client::EventFilters filter = {{"event", {"start"}}, {"type", {"container"}}};
  return filter;
}

ContainerStarts::ContainerStarts(std::shared_ptr<client::Client> client, StartHooks hooks, core::Clock& clock)
    : client_(std::move(client)),
      hooks_(std::move(hooks)),
      clock_(clock),
      seen_(kStartsKept),
      dropped_(clock) {}

ContainerStarts::~ContainerStarts() {
  Close();
  core::Task task;
  {
    core::MutexLock lock(mu_);
    task = std::move(task_);
  }
  if (task.joinable()) task.Join();
}

void ContainerStarts::Follow(core::Time began) {
  int64_t unset = INT64_MAX;
  if (!firstListing_.compare_exchange_strong(unset, core::UnixNanos(began))) return;
  // Without hooks there is nothing to run as a start comes.
  if (hooks_.hold == nullptr && hooks_.records == nullptr) return;
  core::MutexLock lock(mu_);
  if (following_ || closing_.closed()) return;
  following_ = true;
  task_ = core::Task("docker-starts", [this, began] { Run(began - kReplay); });
}

void ContainerStarts::Close() {
  closing_.Close();
  core::MutexLock lock(mu_);
  // Makes a read blocked on the stream fail; the task lets the response go.
  if (stream_ != nullptr) (void)stream_->Close();
}

client::ContainerPtr ContainerStarts::Seen(const ContainerEvent& event) {
  return Once(event, /*claim=*/true);
}

void ContainerStarts::Run(core::Time since) {
  core::Duration pause = kFirstPause;
  while (!closing_.closed()) {
    const core::Duration opened = clock_.Monotonic();
    ReadStream(&since);
    if (closing_.closed()) return;
    if (clock_.Monotonic() - opened >= kSteady) {
      pause = kFirstPause;
      continue;
    }
    if (closing_.WaitFor(pause, clock_)) return;
    pause = std::min(pause * 2, kLastPause);
  }
}

void ContainerStarts::ReadStream(core::Time* since) {
  const core::Time from = StartsWholeSeconds(*since);
  core::Result<client::Response> response = client_->StreamEvents(from, core::Time(), ContainerStartFilter());
  if (!response.ok()) {
    core::log::Debug().Printf("failed to open the stream of container starts (from {}). {}",
                              core::FormatTime(from, kStartsTimeText, core::Zone::Local()), response.error());
    return;
  }
  core::Result<core::http::Reader*> body = (*response)->BodyReader();
  if (!body.ok() || *body == nullptr) {
    core::log::Debug().Printf("failed to read the body of the stream of container starts. {}",
                              body.ok() ? core::Error("the event stream has no body") : body.error());
    (void)(*response)->Close();
    return;
  }
  {
    core::MutexLock lock(mu_);
    if (closing_.closed()) {
      (void)(*response)->Close();
      return;
    }
    stream_ = std::move(*response);
  }
  EventLineReader lines(**body, kMaxStartLine);
  int64_t last = 0;  // Unix nanoseconds of the last start read
  core::Error end;
  while (true) {
    std::string_view line;
    size_t skipped = 0;
    core::Result<EventLineReader::Status> read = lines.Next(&line, &skipped);
    if (!read.ok() || *read == EventLineReader::Status::kEnd) {
      if (!read.ok()) end = read.error();
      break;
    }
    // Passed over, not read again: a stream opened anew would meet it at the same place every time.
    if (*read == EventLineReader::Status::kTooLong) {
      core::log::Debug().Printf("skipped a container start event of {} bytes, longer than {} bytes", skipped,
                                kMaxStartLine);
      continue;
    }
    core::Result<ContainerEvent> event = ParseContainerEvent(line);
    // The windows read the same line, and tell what is wrong with it.
    if (!event.ok() || (!event->type.empty() && event->type != "container")) continue;
    last = std::max(last, event->time_nano);
    (void)Once(*event, /*claim=*/false);
  }
  const core::Time broke = clock_.Now();
  client::Response ended;
  {
    core::MutexLock lock(mu_);
    ended = std::move(stream_);
  }
  (void)ended->Close();
  ended.reset();
  if (closing_.closed()) return;
  // The starts under way when it broke may be lost with it: they are read again, from a second before the
  // last start read, or before it broke when it read none, and never from before this stream began.
  *since = std::max(from, last != 0 ? core::FromUnixNanos(last) - kReplay : broke - kReplay);
  core::log::Debug().Printf(
      "the stream of container starts ended, opened again from {}. {}",
      core::FormatTime(StartsWholeSeconds(*since), kStartsTimeText, core::Zone::Local()),
      end.ok() ? std::string_view("EOF") : end.message());
}

client::ContainerPtr ContainerStarts::Once(const ContainerEvent& event, bool claim) {
  if (!TellsStart(event)) return nullptr;
  // A window replays the time before the first listing, when nobody looked.
  if (event.time_nano < firstListing_.load()) return nullptr;
  std::string key = fmt::format("{}@{}", event.id, event.time_nano);
  {
    core::MutexLock lock(mu_);
    if (!seen_.Add(key)) {
      if (!claim) return nullptr;
      // The subscription read it first: its record, once its hooks ran.
      changed_.wait(lock.unique(), [&]() FW_NO_THREAD_SAFETY_ANALYSIS {
        auto it = starts_.find(key);
        return it == starts_.end() || it->second.done;
      });
      auto it = starts_.find(key);
      if (it == starts_.end()) return nullptr;
      client::ContainerPtr record = std::move(it->second.record);
      starts_.erase(it);
      if (starts_.empty() && dropped_.active()) {
        dropped_.Cleared([](std::string_view more) {
          core::log::Info().Printf("the event windows take the records of started containers again{}", more);
        });
      }
      return record;
    }
    if (!claim) {
      starts_.emplace(key, Start{});
      order_.push_back(key);
      Prune();
    }
  }
  // The log first: the engine may remove the container any moment now, and its log with it. The record
  // after: what it tells is asked only when the container is gone before its inspect.
  if (hooks_.hold) hooks_.hold(event);
  client::ContainerPtr record;
  if (hooks_.records != nullptr) {
    core::Result<client::ContainerPtr> read = hooks_.records->GetContainer(event.id);
    if (read.ok()) {
      record = std::move(*read);
    } else {
      core::log::Debug().Printf("no on-disk record of started container {}. {}", event.id, read.error());
    }
  }
  if (claim) return record;
  {
    core::MutexLock lock(mu_);
    auto it = starts_.find(key);
    if (it != starts_.end()) {
      it->second.done = true;
      it->second.record = std::move(record);
    }
  }
  changed_.notify_all();
  return nullptr;
}

void ContainerStarts::Prune() {
  while (!order_.empty()) {
    auto it = starts_.find(order_.front());
    if (it != starts_.end()) {
      // The oldest still kept: it goes only past the bounds, and only once its hooks ran.
      const bool within = starts_.size() <= kRecordsKept && order_.size() <= kStartsKept;
      if (within || !it->second.done) return;
      // The window that reads this start inspects the container all the same: only what a container
      // removed before then left is lost with it.
      const std::string& id = it->first;
      dropped_.Occurred(kDroppedCause, core::log::Warn(), core::log::getInstance(),
                        [&](const core::log::L& level, std::string_view more) {
                          level.Printf(
                              "the record read at the start of container {} is dropped before an "
                              "event window took it, as more starts wait for the windows than are "
                              "kept ({}): its log is lost if it is removed before its window "
                              "inspects it{}",
                              id.substr(0, id.find('@')), kRecordsKept, more);
                        });
      starts_.erase(it);
    }
    order_.pop_front();
  }
}

}  // namespace fernwick::pipeline::input::docker::watcher
