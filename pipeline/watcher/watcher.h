// The object watcher: follows the changing set of objects (containers, pods) that a provider reports, and
// keeps, for every object whose name passes its filter, one handler per factory. A handler owns the
// pipelines its factory built for that object.
//
//   auto w = watcher::New("docker_watcher", provider, name_filter, {logs_factory, stats_factory});
//   ...
//   w->Close();   // every handler is closed without draining
//
// Lifecycle of a watched object: its first report sets it up (each factory's Create); a report that is not
// Equal to the stored object replaces its handlers (drained when the new state is stopped, closed at once
// otherwise), except those whose factory Keeps them; an Equal report keeps them; a report without an object
// removes it (drained), and so does the report of a new object that replaces it, which is set up once those
// handlers have closed; a subscription that ends normally drains every object it did not report, and the
// next subscription opens at once. A failed subscription tears nothing down and is retried after 100 ms,
// doubling up to 6.4 s; failures that go on for ten seconds are warned about once, and their end told once
// (a peer that does not answer at all is left to its client's outage report).
//
// Closing handlers may take long (a drain waits for the acknowledgements of what it read). An object's
// changes that wait for its handlers to close run in order on a task of that object's, so the watcher goes
// on with the reports of other objects meanwhile, and an object's new handlers wait only for its own old
// ones (and a new object's for those of the object it replaces).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/regexp.h"
#include "core/result.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::watcher {

// A watched container or pod. Its concrete record is what factories receive.
class ObservedObject {
 public:
  virtual ~ObservedObject() = default;
  // Whether `other` has the same configuration, so that the handlers built for it can stay.
  virtual bool Equal(const ObservedObject& other) const = 0;
  virtual bool IsStopped() const = 0;
  // Whether the object's name passes `filter`; an absent filter passes every name.
  virtual bool NameMatch(const std::optional<core::Regexp>& filter) const = 0;
};

using ObjectPtr = std::shared_ptr<const ObservedObject>;

// One report of a subscription: the object with this key exists in this state now (first appearance,
// repetition or change alike), or, without an object, it is gone.
struct Report {
  std::string Key;
  ObjectPtr Object;
  // The key of an object that this one takes the place of, if any: that object is gone too, and as the new
  // one may read what it read, a new one is set up once the handlers of that one have closed.
  std::string Replaces;
  // The object is there, but what it is now could not be read (Object is null): one known under Key stays
  // as it is, and counts as reported by this subscription; none is set up.
  bool Unread = false;
};

// The error a Subscriber's Next answers once its subscription ended normally; any other error says that it
// failed.
inline core::Error EndOfStream() { return core::Error::Exhausted(); }
inline bool IsEndOfStream(const core::Error& err) { return err.Is(core::ErrorKind::kExhausted); }

// One subscription to a provider's objects.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Ends the subscription and makes a pending or later Next return. Called from another task while Next
  // may be blocked.
  virtual core::Error Close() = 0;
  // Blocks until the next report.
  virtual core::Result<Report> Next() = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // A subscription that cannot reach its source says so from Next.
  virtual std::unique_ptr<Subscriber> OpenSubscriber() = 0;
};

// Owns the pipelines built for one object: Close stops them at once, DrainAndClose lets every pipeline read
// what is left first.
class Handler : public StreamCloser {};

class Factory {
 public:
  virtual ~Factory() = default;
  // A handler for the object, or none (without an error) when there is nothing to collect from it. The
  // object is the provider's own record; a factory answers a record of a kind it does not serve with an
  // error.
  virtual core::Result<std::unique_ptr<Handler>> Create(const ObjectPtr& object) = 0;
  // Unique within one watcher; names log lines and metrics.
  virtual std::string_view Name() const = 0;
  // The provider tells, before it can report the object, that the object with this key started: a factory
  // whose handler would read something the object may take away with it before it is reported (a log the
  // engine deletes with its container) takes hold of it now, for the Create that follows. By default
  // nothing. Called on the provider's task, at any time.
  virtual void Anticipate(std::string_view key) { (void)key; }
  // Whether the handler built for `built_for` serves `now` as it is, when the two are not Equal: its
  // pipelines read the same things the same way, so it stays where others are rebuilt. By default every
  // change rebuilds. A factory that had no handler for the object is asked to Create one all the same.
  virtual bool Keeps(const ObservedObject& built_for, const ObservedObject& now) const {
    (void)built_for;
    (void)now;
    return false;
  }
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Stops watching, lets its provider go and closes every handler without draining.
  virtual core::Error Close() = 0;
};

// Starts a watcher named `name` (log prefix and metric names) over `provider`, asking the factories in this
// order. Waits (the retry back-off) run on `clock`. It does not fail.
core::Result<std::unique_ptr<Watcher>> New(std::string name, std::shared_ptr<Provider> provider,
                                           std::optional<core::Regexp> name_filter,
                                           std::vector<std::shared_ptr<Factory>> factories,
                                           core::Clock& clock = core::SystemClock());

// The handler that factories return: it closes (or drains) every closer present, all at once, and then runs
// `on_close` (may be empty) once. `name` prefixes its log lines.
std::unique_ptr<Handler> HandlerFrom(std::string name, std::vector<std::shared_ptr<StreamCloser>> closers,
                                     std::function<void()> on_close);

}  // namespace fernwick::pipeline::watcher
