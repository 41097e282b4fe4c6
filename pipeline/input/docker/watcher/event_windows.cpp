#include "pipeline/input/docker/watcher/event_windows.h"

#include <algorithm>
#include <chrono>

#include "core/duration.h"
#include "core/log/log.h"
#include "core/timelayout.h"

namespace fernwick::pipeline::input::docker::watcher {
namespace {

using namespace std::chrono_literals;

// How Go's time.Time prints, which is how a stream's window is logged.
constexpr std::string_view kTimeText = "2006-01-02 15:04:05.999999999 -0700 MST";
// The engine is asked for whole seconds and ends the stream when its own clock passes the end: a stream
// that ends this much before the end asked for was ended by the engine for a reason of its own (it
// stops).
constexpr core::Duration kEndSlack = 1s;

core::Time WholeSeconds(core::Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

EventWindow::EventWindow(core::Time since, core::Time until, client::Response response,
                         core::http::Reader& body)
    : since_(since), until_(until), response_(std::move(response)), lines_(body) {}

EventWindow::~EventWindow() {
  (void)Close();
  inspections_.reset();  // its tasks read through the response, which goes after them
}

bool EventWindow::closed() {
  core::MutexLock lock(mu_);
  return closed_;
}

core::Error EventWindow::Close() {
  if (inspections_ != nullptr) inspections_->Stop();
  core::MutexLock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // Makes a read blocked on the stream fail; the response stays until the window goes.
  return response_->Close();
}

EventWindows::EventWindows(std::shared_ptr<client::Client> client, core::Duration interval,
                           std::shared_ptr<ContainerStarts> starts, core::Clock& clock)
    : client_(std::move(client)), interval_(interval), starts_(std::move(starts)), clock_(clock) {}

EventWindows::~EventWindows() {
  std::unique_ptr<EventWindow> ahead;
  {
    core::MutexLock lock(mu_);
    closed_ = true;
    ahead = std::move(next_);
  }
  Discard(std::move(ahead));
}

std::unique_ptr<EventWindow> EventWindows::TakeNext() {
  std::unique_ptr<EventWindow> window;
  bool ended;
  {
    core::MutexLock lock(mu_);
    if (next_ == nullptr) return nullptr;
    window = std::move(next_);
    window->taken_ = true;
    ended = window->ended_;
  }
  if (ended) Chain(*window);
  return window;
}

core::Result<std::unique_ptr<EventWindow>> EventWindows::Open(core::Time began) {
  starts_->Follow(began);
  core::Time since;
  {
    core::MutexLock lock(mu_);
    since = resume_ != core::Time() ? resume_ : began - interval_;
  }
  return OpenWindow(since, began + interval_, /*taken=*/true);
}

void EventWindows::GiveUp(std::unique_ptr<EventWindow> window) {
  std::unique_ptr<EventWindow> ahead;
  {
    core::MutexLock lock(mu_);
    window->taken_ = false;  // a window it opens from now on is not kept
    resume_ = window->since_;
    ahead = std::move(next_);
  }
  Discard(std::move(window));
  Discard(std::move(ahead));
}

core::Result<std::unique_ptr<EventWindow>> EventWindows::OpenWindow(core::Time since, core::Time until,
                                                                    bool taken) {
  core::log::Debug().Printf("creating stream events request, interval {}", core::FormatDuration(interval_));
  since = WholeSeconds(since);
  until = WholeSeconds(until);
  core::Result<client::Response> response = client_->StreamEvents(since, until, ContainerEventFilter());
  if (!response.ok()) {
    core::log::Debug().Printf("failed to open stream of events (from {} till {}). {}",
                              core::FormatTime(since, kTimeText, core::Zone::Local()),
                              core::FormatTime(until, kTimeText, core::Zone::Local()), response.error());
    // Said with what was refused: the watcher warns of a failure that lasts.
    return core::Wrap(response.error(), "failed to open stream of events. {}", response.error());
  }
  core::Result<core::http::Reader*> body = (*response)->BodyReader();
  if (!body.ok() || *body == nullptr) {
    core::Error err = body.ok() ? core::Error("the event stream has no body") : body.error();
    core::log::Debug().Printf("failed to read the body of response. {}", err);
    (void)(*response)->Close();
    return err;
  }
  std::unique_ptr<EventWindow> window(new EventWindow(since, until, std::move(*response), **body));
  EventWindow* w = window.get();
  {
    core::MutexLock lock(mu_);
    w->taken_ = taken;  // before the stream is read: its end may come at once
  }
  EventInspections::Hooks hooks{
      [this](const ContainerEvent& event) { return starts_->Seen(event); },
      [this, w](bool ended) { Done(*w, ended); },
  };
  w->inspections_ = std::make_unique<EventInspections>(
      client_, w->lines_, since, [w] { return w->closed(); }, std::move(hooks));
  return window;
}

void EventWindows::Done(EventWindow& window, bool ended) {
  const bool on_time = ended && clock_.Now() + kEndSlack >= window.until_;
  bool chain;
  {
    core::MutexLock lock(mu_);
    if (closed_) return;
    if (!on_time) {
      // The events sent before the break were read, but those under way may be lost with the stream: the
      // next window reads again from a window's length before the break, and from no later than this one
      // started, so that breaks in a row do not push its start back further each time.
      resume_ = std::max(window.since_, WholeSeconds(clock_.Now() - interval_));
      return;
    }
    resume_ = window.until_;
    window.ended_ = true;
    chain = window.taken_;
  }
  if (chain) Chain(window);
}

void EventWindows::Chain(const EventWindow& ended) {
  // The next window starts in the second the last one ended: the events of that second may come twice,
  // none is missed.
  core::Result<std::unique_ptr<EventWindow>> next =
      OpenWindow(ended.until_, clock_.Now() + interval_, /*taken=*/false);
  if (!next.ok()) return;  // the next subscription opens a window from where this one ended
  std::unique_ptr<EventWindow> unused;
  {
    core::MutexLock lock(mu_);
    if (closed_ || next_ != nullptr || !ended.taken_) {
      unused = std::move(*next);
    } else {
      next_ = std::move(*next);
    }
  }
  Discard(std::move(unused));
}

void EventWindows::Discard(std::unique_ptr<EventWindow> window) {
  if (window == nullptr) return;
  (void)window->Close();
  window.reset();
}

}  // namespace fernwick::pipeline::input::docker::watcher
