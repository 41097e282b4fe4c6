#include "pipeline/input/docker/watcher/provider.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/close_signal.h"
#include "core/duration.h"
#include "core/http/reader.h"
#include "core/log/log.h"
#include "core/mutex.h"
#include "core/timelayout.h"
#include "pipeline/input/docker/watcher/event_inspections.h"

namespace fernwick::pipeline::input::docker::watcher {
namespace {

using pipeline::watcher::EndOfStream;
using pipeline::watcher::Report;

// How Go's time.Time prints, which is how the stream's window is logged.
constexpr std::string_view kTimeText = "2006-01-02 15:04:05.999999999 -0700 MST";
// Without the engine, the on-disk records are listed this often...
constexpr core::Duration kOnDiskListingPeriod = std::chrono::seconds(5);
// ... and the engine is asked this often whether it is there now.
constexpr core::Duration kEngineProbePeriod = std::chrono::seconds(1);

class Subscriber final : public pipeline::watcher::Subscriber {
 public:
  Subscriber(std::shared_ptr<client::Client> client, core::Duration interval, core::Clock& clock)
      : client_(std::move(client)), interval_(interval), clock_(clock) {}

  ~Subscriber() override {
    core::MutexLock lock(mu_);
    if (response_ != nullptr && !responseClosed_) (void)response_->Close();
  }

  core::Result<Report> Next() override {
    if (!listed_) {
      followsEngine_ = client_->FollowsEngine();
      // The event window is counted from when the listing began: a listing the engine holds up (it
      // inspects every container) must not leave the events between the last window and this one unseen.
      const core::Time began = clock_.Now();
      core::Result<std::vector<client::ContainerPtr>> list = client_->GetContainers();
      if (!list.ok()) {
        core::log::Debug().Printf("failed to get list of containers. {}", list.error());
        // Said with what was refused: the watcher warns of a failure that lasts.
        return core::Wrap(list.error(), "failed to get list of containers. {}", list.error());
      }
      containers_ = std::move(*list);
      containersLoadedAt_ = began;
      listed_ = true;
    }
    if (next_ < containers_.size()) {
      client::ContainerPtr container = std::move(containers_[next_++]);
      if (next_ == containers_.size()) containers_.clear();
      std::string key = container->ID;
      return Report{std::move(key), std::move(container)};
    }
    if (!followsEngine_) return AwaitNextListing();
    if (inspections_ == nullptr) {
      if (core::Error err = OpenStream(); !err.ok()) {
        core::log::Debug().Printf("returning because of error {}", err);
        return err;
      }
    }
    return inspections_->Next();
  }

  core::Error Close() override {
    closing_.Close();
    core::MutexLock lock(mu_);
    closed_ = true;
    if (inspections_ != nullptr) inspections_->Stop();
    if (response_ == nullptr || responseClosed_) return {};
    // Makes a read blocked in Next fail; the response object stays until the subscriber goes, as Next's
    // reader reads through it.
    responseClosed_ = true;
    return response_->Close();
  }

 private:
  core::Error OpenStream() {
    core::log::Debug().Printf("creating stream events request, interval {}", core::FormatDuration(interval_));
    core::MutexLock lock(mu_);
    if (closed_) return core::Error("closed", core::ErrorKind::kClosed);
    const core::Time since = containersLoadedAt_ - interval_;
    const core::Time until = containersLoadedAt_ + interval_;
    core::Result<client::Response> response = client_->StreamEvents(since, until, ContainerEventFilter());
    if (!response.ok()) {
      core::log::Debug().Printf("failed to open stream of events (from {} till {}). {}",
                                core::FormatTime(since, kTimeText, core::Zone::Local()),
                                core::FormatTime(until, kTimeText, core::Zone::Local()), response.error());
      return core::Wrap(response.error(), "failed to open stream of events. {}", response.error());
    }
    core::Result<core::http::Reader*> body = (*response)->BodyReader();
    if (!body.ok() || *body == nullptr) {
      core::Error err = body.ok() ? core::Error("the event stream has no body") : body.error();
      core::log::Debug().Printf("failed to read the body of response. {}", err);
      (void)(*response)->Close();
      return err;
    }
    response_ = std::move(*response);
    reader_ = std::make_unique<core::http::LineReader>(**body);
    inspections_ = std::make_unique<EventInspections>(client_, *reader_, containersLoadedAt_,
                                                      [this] { return IsClosed(); });
    return {};
  }

  bool IsClosed() {
    core::MutexLock lock(mu_);
    return closed_;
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
  const core::Duration interval_;
  core::Clock& clock_;
  core::CloseSignal closing_;
  bool listed_ = false;
  bool followsEngine_ = true;  // false: the client reads on-disk records only, for this subscription
  std::vector<client::ContainerPtr> containers_;
  size_t next_ = 0;
  core::Time containersLoadedAt_{};
  core::Mutex mu_;
  bool closed_ FW_GUARDED_BY(mu_) = false;
  client::Response response_ FW_GUARDED_BY(mu_);
  bool responseClosed_ FW_GUARDED_BY(mu_) = false;
  // Set with response_, under mu_; read without it only by the task that calls Next.
  std::unique_ptr<core::http::LineReader> reader_;
  // Reads reader_ and inspects what it names; gone before the reader and the response.
  std::unique_ptr<EventInspections> inspections_;
};

class Provider final : public pipeline::watcher::Provider {
 public:
  Provider(std::shared_ptr<client::Client> client, core::Duration interval, core::Clock& clock)
      : client_(std::move(client)), interval_(interval), clock_(clock) {}

  std::unique_ptr<pipeline::watcher::Subscriber> OpenSubscriber() override {
    return std::make_unique<Subscriber>(client_, interval_, clock_);
  }

 private:
  const std::shared_ptr<client::Client> client_;
  const core::Duration interval_;
  core::Clock& clock_;
};

}  // namespace

core::Result<ContainerEvent> ParseContainerEvent(std::string_view line) {
  nlohmann::json doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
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
  if (auto it = doc.find("time"); it != doc.end() && !it->is_null()) {
    const bool too_large = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX};
    if (!it->is_number_integer() || too_large) {
      return core::Error("event member time is not a 64-bit integer", core::ErrorKind::kInvalid);
    }
    event.time = it->get<int64_t>();
  }
  return event;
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
                                                         core::Duration interval, core::Clock& clock) {
  return std::make_shared<Provider>(std::move(client), interval, clock);
}

}  // namespace fernwick::pipeline::input::docker::watcher
