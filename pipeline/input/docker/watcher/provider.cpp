#include "pipeline/input/docker/watcher/provider.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/close_signal.h"
#include "core/json/parse.h"
#include "core/log/log.h"
#include "core/mutex.h"
#include "pipeline/input/docker/watcher/container_starts.h"
#include "pipeline/input/docker/watcher/event_windows.h"

namespace fernwick::pipeline::input::docker::watcher {
namespace {

using pipeline::watcher::EndOfStream;
using pipeline::watcher::Report;

// Without the engine, the on-disk records are listed this often...
constexpr core::Duration kOnDiskListingPeriod = std::chrono::seconds(5);
// ... and the engine is asked this often whether it is there now.
constexpr core::Duration kEngineProbePeriod = std::chrono::seconds(1);

class Subscriber final : public pipeline::watcher::Subscriber {
 public:
  Subscriber(std::shared_ptr<client::Client> client, std::shared_ptr<EventWindows> windows,
             core::Clock& clock)
      : client_(std::move(client)), windows_(std::move(windows)), clock_(clock) {}

  core::Result<Report> Next() override {
    if (!listed_) {
      followsEngine_ = client_->FollowsEngine();
      // The window that follows on from the last one, read since it ended: the listing adds what its
      // events did not name.
      if (followsEngine_) TakeWindow(windows_->TakeNext());
      // The event window is counted from when the listing began: a listing the engine holds up (it
      // inspects every container) must not leave the events between the last window and this one unseen.
      const core::Time began = clock_.Now();
      core::Result<client::ContainerListing> list = client_->ListContainers();
      if (!list.ok()) {
        core::log::Debug().Printf("failed to get list of containers. {}", list.error());
        if (std::unique_ptr<EventWindow> window = TakeWindow(nullptr)) windows_->GiveUp(std::move(window));
        // Said with what was refused: the watcher warns of a failure that lasts.
        return core::Wrap(list.error(), "failed to get list of containers. {}", list.error());
      }
      containers_ = std::move(list->containers);
      unread_ = std::move(list->unread);
      containersLoadedAt_ = began;
      listed_ = true;
    }
    while (next_ < containers_.size()) {
      client::ContainerPtr container = std::move(containers_[next_++]);
      if (next_ == containers_.size()) containers_.clear();
      // Its events' reports follow, each inspected after its event.
      if (window_ != nullptr && window_->Named(container->ID)) continue;
      std::string key = container->ID;
      return Report{std::move(key), std::move(container)};
    }
    // Listed, but the engine did not tell what they are now: those being followed stay as they are.
    if (!unread_.empty()) {
      Report keep{std::move(unread_.back()), nullptr, {}, /*Unread=*/true};
      unread_.pop_back();
      return keep;
    }
    if (!followsEngine_) return AwaitNextListing();
    if (window_ == nullptr) {
      if (core::Error err = OpenWindow(); !err.ok()) {
        core::log::Debug().Printf("returning because of error {}", err);
        return err;
      }
    }
    return window_->Next();
  }

  core::Error Close() override {
    closing_.Close();
    core::MutexLock lock(mu_);
    closed_ = true;
    // Makes a read blocked in Next end; the window stays until the subscriber goes.
    return window_ != nullptr ? window_->Close() : core::Error();
  }

 private:
  core::Error OpenWindow() {
    {
      core::MutexLock lock(mu_);
      if (closed_) return core::Error("closed", core::ErrorKind::kClosed);
    }
    core::Result<std::unique_ptr<EventWindow>> window = windows_->Open(containersLoadedAt_);
    if (!window.ok()) return window.error();
    TakeWindow(std::move(*window));
    return {};
  }

  // Sets the window this subscription reads, and gives back the one it had. A window taken once the
  // subscription is closed is closed at once.
  std::unique_ptr<EventWindow> TakeWindow(std::unique_ptr<EventWindow> window) {
    core::MutexLock lock(mu_);
    if (window != nullptr && closed_) (void)window->Close();
    std::swap(window, window_);
    return window;
  }

  // On-disk records have no event stream: the subscription ends normally after a pause, so that the
  // watcher drains the containers the records no longer hold and lists again, or as soon as the engine
  // answers, so that the next subscription follows it.
  core::Result<Report> AwaitNextListing() {
    const core::Time until = clock_.Now() + kOnDiskListingPeriod;
    while (clock_.Now() < until) {
      if (closing_.WaitFor(std::min(kEngineProbePeriod, until - clock_.Now()), clock_)) break;
      if (client_->FollowsEngine()) break;
    }
    return EndOfStream();
  }

  const std::shared_ptr<client::Client> client_;
  const std::shared_ptr<EventWindows> windows_;
  core::Clock& clock_;
  core::CloseSignal closing_;
  bool listed_ = false;
  bool followsEngine_ = true;  // false: the client reads on-disk records only, for this subscription
  std::vector<client::ContainerPtr> containers_;
  size_t next_ = 0;
  std::vector<std::string> unread_;  // of the listing, not reported yet
  core::Time containersLoadedAt_{};
  core::Mutex mu_;
  bool closed_ FW_GUARDED_BY(mu_) = false;
  // Set under mu_ by the task that calls Next, which alone reads it without mu_.
  std::unique_ptr<EventWindow> window_;
};

class Provider final : public pipeline::watcher::Provider {
 public:
  Provider(std::shared_ptr<client::Client> client, core::Duration interval, StartHooks hooks,
           core::Clock& clock)
      : client_(client),
        starts_(std::make_shared<ContainerStarts>(client, std::move(hooks), clock)),
        windows_(std::make_shared<EventWindows>(std::move(client), interval, starts_, clock)),
        clock_(clock) {}

  // The subscribers went before: the starts are followed no longer, and the window read ahead is closed.
  ~Provider() override { starts_->Close(); }

  std::unique_ptr<pipeline::watcher::Subscriber> OpenSubscriber() override {
    return std::make_unique<Subscriber>(client_, windows_, clock_);
  }

 private:
  const std::shared_ptr<client::Client> client_;
  // Followed from the first listing for as long as the watch lasts: shared with the windows, which go
  // with the provider.
  const std::shared_ptr<ContainerStarts> starts_;
  // Shared with the subscribers, which go before the provider does.
  const std::shared_ptr<EventWindows> windows_;
  core::Clock& clock_;
};

}  // namespace

core::Result<ContainerEvent> ParseContainerEvent(std::string_view line) {
  nlohmann::json doc;
  if (!core::json::Parse(line, &doc).ok() || !doc.is_object()) {
    return core::Error("invalid character in event: not a JSON object", core::ErrorKind::kInvalid);
  }
  ContainerEvent event;
  const auto text = [&doc](const char* key, std::string* out) -> core::Error {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) return core::Errorf(core::ErrorKind::kInvalid, "event member {} is not a text", key);
    *out = it->get<std::string>();
    return {};
  };
  FW_RETURN_IF_ERROR(text("id", &event.id));
  FW_RETURN_IF_ERROR(text("Type", &event.type));
  FW_RETURN_IF_ERROR(text("Action", &event.action));
  if (event.action.empty()) FW_RETURN_IF_ERROR(text("status", &event.action));
  const auto integer = [&doc](const char* key, int64_t* out) -> core::Error {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    const bool too_large = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX};
    if (!it->is_number_integer() || too_large) {
      return core::Errorf(core::ErrorKind::kInvalid, "event member {} is not a 64-bit integer", key);
    }
    *out = it->get<int64_t>();
    return {};
  };
  FW_RETURN_IF_ERROR(integer("time", &event.time));
  FW_RETURN_IF_ERROR(integer("timeNano", &event.time_nano));
  if (event.time_nano == 0) {
    constexpr int64_t kNanos = 1'000'000'000;
    event.time_nano =
        event.time > INT64_MAX / kNanos || event.time < INT64_MIN / kNanos ? 0 : event.time * kNanos;
  }
  // The name is a help only (it tells whether the watcher would follow the container): a line whose
  // attributes are shaped otherwise is still an event.
  if (auto actor = doc.find("Actor"); actor != doc.end() && actor->is_object()) {
    if (auto attributes = actor->find("Attributes"); attributes != actor->end() && attributes->is_object()) {
      if (auto name = attributes->find("name"); name != attributes->end() && name->is_string()) {
        event.name = name->get<std::string>();
      }
    }
  }
  return event;
}

bool TellsStart(const ContainerEvent& event) {
  return event.action.empty() || event.action == "start" || event.action == "restart";
}

const client::EventFilters& ContainerEventFilter() {
  static const client::EventFilters filter = {
      {"event",
       {"create", "destroy", "die", "exec_create", "exec_start", "kill", "oom", "pause", "rename", "resize",
        "restart", "start", "stop", "unpause"}},
      {"type", {"container"}},
  };
  return filter;
}

std::shared_ptr<pipeline::watcher::Provider> NewProvider(std::shared_ptr<client::Client> client,
                                                         core::Duration interval, StartHooks hooks,
                                                         core::Clock& clock) {
  return std::make_shared<Provider>(std::move(client), interval, std::move(hooks), clock);
}

}  // namespace fernwick::pipeline::input::docker::watcher
