#include "pipeline/watcher/watcher.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "core/close_signal.h"
#include "core/contract/contract.h"
#include "core/duration.h"
#include "core/http/peer_outage.h"
#include "core/lasting_failure.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/mutex.h"
#include "core/task.h"

namespace fernwick::pipeline::watcher {
namespace {

using namespace std::chrono_literals;

constexpr core::Duration kFirstRetryWait = 100ms;
// A retry wait up to this long is doubled after it passed: 100 ms, 200 ms, ... 3.2 s, then 6.4 s for good.
constexpr core::Duration kLongestDoubledWait = 5s;

struct handlerWrapper {
  std::string name;                  // the factory's
  std::shared_ptr<Handler> handler;  // null: the factory failed or had nothing for the object
};

struct Lane;

// A change to an object's handlers.
struct Step {
  enum Kind { kSetup, kReplace, kRemove, kAwait } kind;
  ObjectPtr info;          // kSetup, kReplace: the object the new handlers are for
  std::vector<bool> keep;  // kReplace: per factory, whether its handler serves `info` as it is
  bool drain = false;      // kReplace, kRemove: how the handlers that go close
  uint64_t removals =
      0;  // kReplace, kRemove: the lane's removals when the step was queued; kAwait: of `other`
  std::shared_ptr<Lane> other;  // kAwait: the lane of a replaced object, whose removal the step waits for
};

// The handlers of one object, and the steps that change them, in the order they came. A step that must wait
// for handlers to close (a drain waits out the acknowledgements of what it read, up to the input's limit)
// runs on a task of the lane's own, so that no other object waits for it, while the next steps of this
// object wait behind it: its new handlers never read beside the old ones they replace.
struct Lane {
  explicit Lane(std::string k) : key(std::move(k)) {}

  const std::string key;
  // Touched by the step that runs: on the lane's task while busy, else by the watcher's driving task.
  std::vector<handlerWrapper> handlers;
  core::Mutex mu;
  std::deque<Step> steps FW_GUARDED_BY(mu);
  bool busy FW_GUARDED_BY(mu) = false;    // the task runs steps
  uint64_t removals FW_GUARDED_BY(mu) = 0;  // removal steps queued so far
  uint64_t removed FW_GUARDED_BY(mu) = 0;   // of those, the last whose handlers have closed
  std::condition_variable changed;          // with mu: `removed` grew
  core::Task task;                        // started and joined by the driving task
};

struct objWrapper {
  std::string key;
  ObjectPtr info;          // the object as last reported
  uint64_t updated = 0;    // the subscription that reported it last
  std::shared_ptr<Lane> lane;
};

class watcher final : public Watcher {
 public:
  watcher(std::string name, std::shared_ptr<Provider> provider, std::optional<core::Regexp> name_filter,
          std::vector<std::shared_ptr<Factory>> factories, core::Clock& clock)
      : log_(core::log::WithPrefix(name + " - ")),
        nameFilter_(std::move(name_filter)),
        provider_(std::move(provider)),
        factories_(std::move(factories)),
        clock_(clock),
        failing_(clock),
        metricContainersRate_(core::metrics::GetRate(name + "_rate")),
        metricContainersOutdatedTeardownTimer_(
            core::metrics::GetTimer(name + "_watcher_outdated_teardown_timer")),
        metricContainersNotEqualUpdate_(
            core::metrics::GetCounter(name + "_watcher_update_not_equal_containers_counter")) {
    core::MutexLock lock(l_);
    for (const std::shared_ptr<Factory>& factory : factories_) {
      const std::string factory_name(factory->Name());
      metricPipelinesRate_[factory_name] =
          core::metrics::GetRate(factory_name + "_pipeline_" + factory_name + "_rate");
      pipelineCounters_[factory_name] = 0;
    }
  }

  ~watcher() override {
    if (started_ && !closeSignal_.closed()) (void)Close();  // a watcher that is dropped stops first
  }

  void Start() {
    core::contract::True(!started_);
    started_ = true;
    worker_ = core::Task("watcher", [this] { Run(); });
  }

  core::Error Close() override {
    log_.Debug().Printf("closing");
    core::contract::True(started_);
    closeSignal_.Close();
    { core::MutexLock lock(wake_mu_); }
    wake_.notify_all();
    log_.Debug().Printf("waiting for when closed");
    worker_.Join();
    // What the provider does between subscriptions (reading ahead) ends with it.
    provider_.reset();

    // Every handler is asked first and awaited after: they close together without a thread for each. An
    // object whose lane is busy closes after the steps it has queued, which set nothing up any more.
    std::vector<std::shared_ptr<Handler>> closing;
    for (auto& [key, obj] : objMap_) {
      log_.Debug().Printf("closing handlers for {}", key);
      Step remove{Step::kRemove, nullptr, {}, false};
      if (Queue(*obj.lane, remove)) continue;
      for (std::shared_ptr<Handler>& handler : StartTeardown(*obj.lane, /*drain=*/false))
        closing.push_back(std::move(handler));
    }
    // Removed objects still draining finish too: nothing of the watcher may outlive it.
    for (const std::shared_ptr<Lane>& lane : running_) lane->task.Join();
    running_.clear();
    AwaitTeardown(closing);
    log_.Debug().Printf("closed every handler");
    return {};
  }

 private:
  void Run() {
    core::Duration wait = kFirstRetryWait;
    while (true) {
      const bool failed = Subscribe();
      if (closeSignal_.closed()) return;
      if (failed) {
        // At every retry, so at debug level: a failure that lasts is told once by the reader, or by the
        // outage report of the client that talks to the provider's peer.
        log_.Debug().Printf("subscription failed. retry to connect in {}", core::FormatDuration(wait));
        if (closeSignal_.WaitFor(wait, clock_)) return;
        if (wait <= kLongestDoubledWait) wait *= 2;
        continue;
      }
      Clean();
      if (closeSignal_.closed()) return;
      UpdateMetrics();
      if (closeSignal_.closed()) return;
      wait = kFirstRetryWait;
    }
  }

  // One subscription, until it ends or the watcher closes; returns whether it failed.
  bool Subscribe() {
    log_.Trace().Printf("subscribing");
    subscription_++;
    std::unique_ptr<Subscriber> subscriber = provider_->OpenSubscriber();
    core::contract::NotNil(subscriber);
    std::once_flag closed;
    auto close_subscriber = [&] {
      std::call_once(closed, [&] {
        log_.Debug().Printf("closing subscriber");
        if (core::Error err = subscriber->Close(); !err.ok()) {
          log_.Warn().Printf("failed to close subscriber. {}", err);
        }
      });
    };

    bool failed = false;
    {
      core::MutexLock lock(wake_mu_);
      readerDone_ = false;
    }
    core::Task reader("watcher-reader", [&] {
      failed = Read(*subscriber);
      log_.Trace().Printf("drained");
      {
        core::MutexLock lock(wake_mu_);
        readerDone_ = true;
      }
      wake_.notify_all();
    });
    {
      core::MutexLock lock(wake_mu_);
      wake_.wait(lock.unique(),
                 [&]() FW_NO_THREAD_SAFETY_ANALYSIS { return readerDone_ || closeSignal_.closed(); });
    }
    if (closeSignal_.closed()) {
      log_.Debug().Printf("close signal");
      close_subscriber();  // makes a blocked Next return
    }
    reader.Join();
    close_subscriber();
    return failed;
  }

  // The reader task: handles the reports one by one; returns whether the subscription failed.
  bool Read(Subscriber& subscriber) {
    while (true) {
      core::Result<Report> next = subscriber.Next();
      if (!next.ok()) {
        if (IsEndOfStream(next.error())) {
          log_.Trace().Printf("eof of subscriber");
          Answered();
          return false;
        }
        Failed(next.error());
        return true;
      }
      if (closeSignal_.closed()) return false;
      Answered();
      Report& report = *next;
      if (log_.TraceEnabled()) log_.Trace().Printf("got {}", report.Key);
      ReapLanes();
      if (!report.Replaces.empty()) TryTeardown(report.Replaces);
      if (report.Unread) {
        KeepAsIs(report.Key);
        continue;
      }
      if (!report.Object) {
        TryTeardown(report.Key);
        continue;
      }
      if (!report.Object->NameMatch(nameFilter_)) {
        log_.Trace().Printf("ignoring by name {}", report.Key);
        continue;
      }
      TrySetup(report.Key, std::move(report.Object), report.Replaces);
    }
  }

  // Every failure of a subscription at debug level, as it is retried; one that lasts once at warn level,
  // unless the provider's peer does not answer at all, which its client's outage report tells, or the
  // failure is our own doing: the watcher closes, or the daemon stops and its requests gave way.
  void Failed(const core::Error& err) {
    const bool ours = closeSignal_.closed() || err.Is(core::ErrorKind::kCanceled);
    const bool tell = !ours && !core::http::CountsAsOutage(err) && failing_.Failed();
    (tell ? log_.Warn() : log_.Debug()).Printf("failed to get next event. {}", err);
  }

  // A subscription reported: a failure told is over.
  void Answered() {
    if (std::optional<core::Duration> lasted = failing_.Ended()) {
      log_.Info().Printf("subscription works again after {}", core::FormatDuration(*lasted));
    }
  }

  // `replaced`: the key of an object that the new one takes the place of (or empty).
  void TrySetup(const std::string& key, ObjectPtr object, const std::string& replaced) {
    auto it = objMap_.find(key);
    if (it != objMap_.end()) {
      objWrapper& obj = it->second;
      obj.updated = subscription_;
      if (object->Equal(*obj.info)) return;
      metricContainersNotEqualUpdate_->Increment();
      // Handlers whose factory says they serve the new state as they are stay: they go on reading what
      // they read, where a new one would start over from the acknowledged position once they closed.
      std::vector<bool> keep(factories_.size());
      for (size_t i = 0; i < factories_.size(); i++) keep[i] = factories_[i]->Keeps(*obj.info, *object);
      const bool drain = object->IsStopped();
      log_.Debug().Printf("configuration is different, replacing {}", key);
      log_.Info().Printf("watching {}", key);
      obj.info = object;
      Submit(obj.lane, Step{Step::kReplace, std::move(object), std::move(keep), drain});
      return;
    }
    log_.Debug().Printf("found new object {}", key);
    log_.Info().Printf("watching {}", key);
    // The handlers of a removed object with this key may still be draining what the new ones will read:
    // the new object takes over its lane and is set up after them.
    std::shared_ptr<Lane> lane = LeavingLane(key);
    if (!lane) lane = std::make_shared<Lane>(key);
    objMap_[key] = objWrapper{key, object, subscription_, lane};
    // The handlers of the object it replaces may be draining too, on their own lane: it waits for their
    // removal, and only for that, whatever that lane does after.
    if (std::shared_ptr<Lane> other = replaced.empty() ? nullptr : LeavingLane(replaced)) {
      Step await{Step::kAwait, nullptr, {}, false};
      {
        core::MutexLock lock(other->mu);
        await.removals = other->removals;
      }
      await.other = std::move(other);
      Submit(lane, std::move(await));
    }
    Submit(lane, Step{Step::kSetup, std::move(object), {}, false});
  }

  // An object that is there, though what it is now could not be read, is not drained as missed.
  void KeepAsIs(const std::string& key) {
    auto it = objMap_.find(key);
    if (it != objMap_.end()) it->second.updated = subscription_;
  }

  // A removed object drains on its lane, so that a burst of removals does not hold up the reports behind
  // it by one drain each.
  void TryTeardown(const std::string& key) {
    auto it = objMap_.find(key);
    if (it == objMap_.end()) return;
    log_.Info().Printf("closing {}", key);
    std::shared_ptr<Lane> lane = std::move(it->second.lane);
    objMap_.erase(it);
    Submit(lane, Step{Step::kRemove, nullptr, {}, !closeSignal_.closed()});
  }

  // Runs `step` at once when the lane is idle and the step waits for nothing; otherwise queues it, and
  // starts the lane's task when it is idle.
  void Submit(const std::shared_ptr<Lane>& lane, Step step) {
    if (Queue(*lane, step)) return;
    if (!Closes(*lane, step)) {
      RunStep(*lane, step);
      return;
    }
    lane->task.Join();  // the task that ran the lane's earlier steps, if any, has ended
    {
      core::MutexLock lock(lane->mu);
      lane->busy = true;
      Stamp(*lane, step);
      lane->steps.push_back(std::move(step));
    }
    lane->task = core::Task("watcher-object", [this, lane = lane.get()] { RunLane(*lane); });
    if (std::find(running_.begin(), running_.end(), lane) == running_.end()) running_.push_back(lane);
  }

  // Queues `step` behind those of a busy lane; false when the lane is idle.
  static bool Queue(Lane& lane, Step& step) {
    core::MutexLock lock(lane.mu);
    if (!lane.busy) return false;
    Stamp(lane, step);
    lane.steps.push_back(std::move(step));
    return true;
  }

  static void Stamp(Lane& lane, Step& step) FW_REQUIRES(lane.mu) {
    if (step.kind == Step::kAwait) return;  // counts the other lane's removals
    if (step.kind == Step::kRemove) lane.removals++;
    step.removals = lane.removals;
  }

  // Whether the step asks a handler to close, or waits for another lane's to; on an idle lane only, whose
  // handlers the caller may read.
  static bool Closes(const Lane& lane, const Step& step) {
    if (step.kind == Step::kAwait) return true;
    for (size_t i = 0; i < lane.handlers.size(); i++) {
      if (!lane.handlers[i].handler) continue;
      if (step.kind == Step::kRemove) return true;
      if (step.kind == Step::kReplace && !step.keep[i]) return true;
    }
    return false;
  }

  void RunLane(Lane& lane) {
    while (true) {
      Step step;
      {
        core::MutexLock lock(lane.mu);
        if (lane.steps.empty()) {
          lane.busy = false;
          return;
        }
        step = std::move(lane.steps.front());
        lane.steps.pop_front();
      }
      RunStep(lane, step);
    }
  }

  void RunStep(Lane& lane, const Step& step) {
    switch (step.kind) {
      case Step::kSetup:
        if (!closeSignal_.closed()) Setup(lane, step.info);
        return;
      case Step::kRemove:
        AwaitTeardown(StartTeardown(lane, step.drain));
        if (step.removals > 0) {
          {
            core::MutexLock lock(lane.mu);
            lane.removed = step.removals;
          }
          lane.changed.notify_all();
        }
        return;
      case Step::kAwait: {
        Lane& other = *step.other;
        core::MutexLock lock(other.mu);
        other.changed.wait(lock.unique(),
                           [&]() FW_NO_THREAD_SAFETY_ANALYSIS { return other.removed >= step.removals; });
        return;
      }
      case Step::kReplace: {
        AwaitTeardown(StartTeardown(lane, step.drain, &step.keep));
        if (closeSignal_.closed()) return;
        bool removed;
        {
          core::MutexLock lock(lane.mu);
          removed = lane.removals > step.removals;
        }
        // Removed meanwhile: what the drained handlers read is all there is, and a new set-up would only
        // read it again. Handlers closed at once are followed by new ones all the same, whose drain then
        // reads what those left.
        if (removed && step.drain) {
          log_.Debug().Printf("not replacing removed {}", lane.key);
          return;
        }
        Setup(lane, step.info);
        return;
      }
    }
  }

  // Builds a handler for every slot that has none (a kept handler stays).
  void Setup(Lane& lane, const ObjectPtr& info) {
    lane.handlers.resize(factories_.size());
    for (size_t i = 0; i < factories_.size(); i++) {
      if (lane.handlers[i].handler) continue;  // kept
      Factory& factory = *factories_[i];
      const std::string name(factory.Name());
      log_.Debug().Printf("creating {} for {}", name, lane.key);
      core::Result<std::unique_ptr<Handler>> created = [&] {
        // Factories see one Create at a time, whichever task sets an object up.
        core::MutexLock lock(create_mu_);
        return factory.Create(info);
      }();
      if (!created.ok()) {
        log_.Warn().Printf("failed to create handler. {}", created.error());
        continue;
      }
      if (!*created) {
        log_.Debug().Printf("{} returns nil as handler for {}", name, lane.key);
        continue;
      }
      lane.handlers[i] = handlerWrapper{name, std::move(*created)};
      core::MutexLock lock(l_);
      pipelineCounters_[name]++;
    }
  }

  // Asks the lane's handlers to close (or drain) and empties their slots, except those `keep` marks;
  // returns the handlers that are closing, for AwaitTeardown.
  std::vector<std::shared_ptr<Handler>> StartTeardown(Lane& lane, bool drain,
                                                      const std::vector<bool>* keep = nullptr) {
    std::vector<std::shared_ptr<Handler>> closing;
    for (size_t i = 0; i < lane.handlers.size(); i++) {
      handlerWrapper& slot = lane.handlers[i];
      if (!slot.handler || (keep != nullptr && (*keep)[i])) continue;
      log_.Debug().Printf("closing {} for {}", slot.name, lane.key);
      {
        core::MutexLock lock(l_);
        pipelineCounters_[slot.name]--;
      }
      std::shared_ptr<Handler> handler = std::move(slot.handler);
      if (const core::Error err = handler->RequestClose(drain); !err.ok()) {
        log_.Warn().Printf("failed to close handler. {}", err);
        continue;
      }
      closing.push_back(std::move(handler));
    }
    return closing;
  }

  static void AwaitTeardown(const std::vector<std::shared_ptr<Handler>>& closing) {
    for (const std::shared_ptr<Handler>& handler : closing) handler->AwaitClosed();
  }

  // The busy lane of a removed object with this key, if any (a key not in the map).
  std::shared_ptr<Lane> LeavingLane(const std::string& key) {
    for (const std::shared_ptr<Lane>& lane : running_) {
      if (lane->key != key) continue;
      core::MutexLock lock(lane->mu);
      if (lane->busy) return lane;
    }
    return nullptr;
  }

  // Joins the tasks of lanes that have run all their steps; a removed object's lane then goes.
  void ReapLanes() {
    for (auto it = running_.begin(); it != running_.end();) {
      {
        core::MutexLock lock((*it)->mu);
        if ((*it)->busy) {
          ++it;
          continue;
        }
      }
      (*it)->task.Join();
      it = running_.erase(it);
    }
  }

  // After a subscription that ended normally: every object it did not report is drained, all at once.
  void Clean() {
    log_.Debug().Printf("cleaning");
    ReapLanes();
    struct Outdated {
      std::string key;
      core::metrics::Deferred timing;
      std::vector<std::shared_ptr<Handler>> closing;
    };
    std::vector<Outdated> outdated;
    const bool drain = !closeSignal_.closed();
    for (auto it = objMap_.begin(); it != objMap_.end();) {
      if (it->second.updated >= subscription_) {
        ++it;
        continue;
      }
      log_.Debug().Printf("missed object {}", it->first);
      Lane& lane = *it->second.lane;
      Step remove{Step::kRemove, nullptr, {}, drain};
      if (Queue(lane, remove)) {
        // Its lane drains it after the steps it holds, as a removal.
        it = objMap_.erase(it);
        continue;
      }
      core::metrics::Deferred timing = metricContainersOutdatedTeardownTimer_->Start(clock_);
      log_.Debug().Printf("closing handlers for outdated object {}", it->first);
      std::vector<std::shared_ptr<Handler>> closing = StartTeardown(lane, drain);
      outdated.push_back(Outdated{it->first, timing, std::move(closing)});
      it = objMap_.erase(it);
    }
    for (Outdated& o : outdated) {
      AwaitTeardown(o.closing);
      log_.Debug().Printf("closed handlers for outdated object {}", o.key);
      o.timing.Done();
    }
  }

  void UpdateMetrics() {
    core::MutexLock lock(l_);
    metricContainersRate_->Value(static_cast<int64_t>(objMap_.size()));
    for (const auto& [name, count] : pipelineCounters_) metricPipelinesRate_.at(name)->Value(count);
  }

  core::log::Logger log_;
  const std::optional<core::Regexp> nameFilter_;
  std::shared_ptr<Provider> provider_;  // used by the worker; let go once it has ended
  const std::vector<std::shared_ptr<Factory>> factories_;
  core::Clock& clock_;
  core::LastingFailure failing_;  // subscriptions that failed in a row; used by the reader task

  core::CloseSignal closeSignal_;
  bool started_ = false;
  core::Task worker_;
  core::Mutex wake_mu_;  // with wake_: the subscription's wait for its reader or the stop signal
  std::condition_variable wake_;
  bool readerDone_ FW_GUARDED_BY(wake_mu_) = false;

  // Used by one task at a time, the driving task: the reader during a subscription, the worker in
  // between, Close after both.
  std::map<std::string, objWrapper> objMap_;
  std::vector<std::shared_ptr<Lane>> running_;  // lanes whose task was started and not yet joined
  uint64_t subscription_ = 0;

  core::Mutex create_mu_;
  core::Mutex l_;
  std::map<std::string, int64_t> pipelineCounters_ FW_GUARDED_BY(l_);
  std::map<std::string, core::metrics::Rate*> metricPipelinesRate_;
  core::metrics::Rate* const metricContainersRate_;
  core::metrics::Timer* const metricContainersOutdatedTeardownTimer_;
  core::metrics::Counter* const metricContainersNotEqualUpdate_;
};

}  // namespace

core::Result<std::unique_ptr<Watcher>> New(std::string name, std::shared_ptr<Provider> provider,
                                           std::optional<core::Regexp> name_filter,
                                           std::vector<std::shared_ptr<Factory>> factories,
                                           core::Clock& clock) {
  auto w = std::make_unique<watcher>(std::move(name), std::move(provider), std::move(name_filter),
                                     std::move(factories), clock);
  w->Start();
  return std::unique_ptr<Watcher>(std::move(w));
}

}  // namespace fernwick::pipeline::watcher
