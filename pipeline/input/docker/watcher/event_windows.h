// The daemon's container events as a chain of windows, one for each subscription of the container watcher,
// each opened the moment the one before ended and starting where it ended: no moment goes unwatched while
// the watcher finishes with a window (its last inspects, the drain of what it missed) and lists the
// containers again. The window that follows is read while no subscription has taken it yet and its
// inspects start; the subscription that takes it gets its reports. The starts a window reads run their
// hooks through the container starts (unless those read them first), and report what they read.
//
//   EventWindows windows(client, interval, starts, clock);
//   std::unique_ptr<EventWindow> w = windows.TakeNext();       // following on from the last one, or null
//   if (!w) w = *windows.Open(listing_began);                  // a window of its own
//   w->Next() ...                                              // its reports, then end-of-stream
//
// A window chains only while a subscription holds it, or once one takes it: a window no subscription took
// ends without opening another, so at most one is read ahead. A window that failed, or that the engine
// ended early, opens none: the next window opened starts a window's length before the break (and no
// earlier than that one), so that the events under way when it broke are read again; one that a
// subscription gave up unread is read again from its start.
#pragma once

#include <memory>

#include "core/clock.h"
#include "core/http/reader.h"
#include "core/mutex.h"
#include "core/result.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/docker/watcher/container_starts.h"
#include "pipeline/input/docker/watcher/event_inspections.h"
#include "pipeline/input/docker/watcher/provider.h"

namespace fernwick::pipeline::input::docker::watcher {

class EventWindows;

// One window's event stream and the reports of what its events name.
class EventWindow {
 public:
  ~EventWindow();  // closes the stream and waits for the tasks that read it
  EventWindow(const EventWindow&) = delete;
  EventWindow& operator=(const EventWindow&) = delete;

  core::Result<pipeline::watcher::Report> Next() { return inspections_->Next(); }
  // Whether an event read so far named the container.
  bool Named(const std::string& id) { return inspections_->Named(id); }
  // Ends the window: a waiting and every later Next returns end-of-stream, and the stream is closed.
  core::Error Close();

 private:
  friend class EventWindows;
  EventWindow(core::Time since, core::Time until, client::Response response, core::http::Reader& body);
  bool closed();

  const core::Time since_, until_;  // in whole seconds, as the engine was asked
  core::Mutex mu_;
  bool closed_ FW_GUARDED_BY(mu_) = false;
  client::Response response_ FW_GUARDED_BY(mu_);
  core::http::LineReader lines_;
  // Set by the chain under its lock: a subscription holds the window, and how it ended before one did.
  bool taken_ = false;
  bool ended_ = false;
  std::unique_ptr<EventInspections> inspections_;  // last: it reads lines_
};

class EventWindows {
 public:
  EventWindows(std::shared_ptr<client::Client> client, core::Duration interval,
               std::shared_ptr<ContainerStarts> starts, core::Clock& clock);
  // Closes the window read ahead, if any, and waits for its tasks.
  ~EventWindows();
  EventWindows(const EventWindows&) = delete;
  EventWindows& operator=(const EventWindows&) = delete;

  // The window opened when the last one ended, if there is one, for the caller to read; it chains from
  // then on.
  std::unique_ptr<EventWindow> TakeNext();
  // A window for a subscription whose listing began at `began`, when none follows on: from where the last
  // window ended or broke off (`interval` before `began` at the first) until `interval` after `began`.
  core::Result<std::unique_ptr<EventWindow>> Open(core::Time began);
  // The window of a subscription that failed before reading it: its events are read again by the next
  // window opened, and any window opened after it is closed.
  void GiveUp(std::unique_ptr<EventWindow> window);

 private:
  core::Result<std::unique_ptr<EventWindow>> OpenWindow(core::Time since, core::Time until, bool taken);
  // On the reading task of `window`, once nothing more is read from it.
  void Done(EventWindow& window, bool ended);
  // Opens the window after `ended` and keeps it for the next TakeNext.
  void Chain(const EventWindow& ended);
  static void Discard(std::unique_ptr<EventWindow> window);

  const std::shared_ptr<client::Client> client_;
  const core::Duration interval_;
  // Runs the hooks of the starts the windows read; goes after the window read ahead.
  const std::shared_ptr<ContainerStarts> starts_;
  core::Clock& clock_;

  core::Mutex mu_;
  bool closed_ FW_GUARDED_BY(mu_) = false;
  std::unique_ptr<EventWindow> next_ FW_GUARDED_BY(mu_);
  core::Time resume_ FW_GUARDED_BY(mu_){};  // where the next window opened starts; zero before the first
};

}  // namespace fernwick::pipeline::input::docker::watcher
