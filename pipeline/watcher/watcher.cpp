#include "pipeline/watcher/watcher.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>

#include "core/close_signal.h"
#include "core/contract/contract.h"
#include "core/duration.h"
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

struct objWrapper {
  std::string key;
  ObjectPtr info;
  uint64_t updated = 0;                  // the subscription that reported it last
  std::vector<handlerWrapper> handlers;  // one slot per factory, in the watcher's factory order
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
    // Removed objects still draining finish first: nothing of the watcher may outlive it.
    for (Draining& d : draining_) d.task.Join();
    draining_.clear();

    // Every handler is asked first and awaited after: they close together without a thread for each.
    std::vector<std::shared_ptr<Handler>> closing;
    for (auto& [key, obj] : objMap_) {
      log_.Debug().Printf("closing handlers for {}", key);
      for (std::shared_ptr<Handler>& handler : StartTeardown(obj, /*drain=*/false))
        closing.push_back(std::move(handler));
    }
    AwaitTeardown(closing);
    log_.Debug().Printf("closed every handler");
    return {};
  }

 private:
  // A removed object whose handlers drain on a task of their own.
  struct Draining {
    std::string key;
    std::shared_ptr<std::atomic<bool>> done;
    core::Task task;
  };

  void Run() {
    core::Duration wait = kFirstRetryWait;
    while (true) {
      const bool failed = Subscribe();
      if (closeSignal_.closed()) return;
      if (failed) {
        // At every retry, so at debug level: a provider's peer that stays unreachable is told once by the
        // client that talks to it.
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
          return false;
        }
        log_.Debug().Printf("failed to get next event. {}", next.error());
        return true;
      }
      if (closeSignal_.closed()) return false;
      Report& report = *next;
      if (log_.TraceEnabled()) log_.Trace().Printf("got {}", report.Key);
      if (!report.Object) {
        TryTeardown(report.Key);
        continue;
      }
      if (!report.Object->NameMatch(nameFilter_)) {
        log_.Trace().Printf("ignoring by name {}", report.Key);
        continue;
      }
      TrySetup(report.Key, std::move(report.Object));
    }
  }

  void TrySetup(const std::string& key, ObjectPtr object) {
    auto it = objMap_.find(key);
    if (it != objMap_.end()) {
      it->second.updated = subscription_;
      if (object->Equal(*it->second.info)) return;
      metricContainersNotEqualUpdate_->Increment();
      Teardown(it->second, /*drain=*/object->IsStopped());
      log_.Debug().Printf("configuration is different, replacing {}", key);
    } else {
      log_.Debug().Printf("found new object {}", key);
      // The handlers of a removed object with this key may still be draining what the new ones will read.
      AwaitDraining(key);
    }
    log_.Info().Printf("watching {}", key);
    objWrapper& obj = objMap_[key];
    obj = objWrapper{key, std::move(object), subscription_, {}};
    Setup(obj);
  }

  void Setup(objWrapper& obj) {
    obj.handlers.resize(factories_.size());
    for (size_t i = 0; i < factories_.size(); i++) {
      Factory& factory = *factories_[i];
      const std::string name(factory.Name());
      log_.Debug().Printf("creating {} for {}", name, obj.key);
      core::Result<std::unique_ptr<Handler>> created = factory.Create(obj.info);
      if (!created.ok()) {
        log_.Warn().Printf("failed to create handler. {}", created.error());
        continue;
      }
      if (!*created) {
        log_.Debug().Printf("{} returns nil as handler for {}", name, obj.key);
        continue;
      }
      obj.handlers[i] = handlerWrapper{name, std::move(*created)};
      core::MutexLock lock(l_);
      pipelineCounters_[name]++;
    }
  }

  // A removed object drains on a task of its own, so that a burst of removals does not hold up the reports
  // behind it by one drain each.
  void TryTeardown(const std::string& key) {
    auto it = objMap_.find(key);
    if (it == objMap_.end()) return;
    log_.Info().Printf("closing {}", key);
    auto obj = std::make_shared<objWrapper>(std::move(it->second));
    objMap_.erase(it);
    const bool drain = !closeSignal_.closed();
    ForgetDrained();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The live counts go down now, before the close starts.
    draining_.push_back(Draining{key, done,
                                 core::Task("watcher-drain", [handlers = StartTeardown(*obj, drain), done] {
                                   AwaitTeardown(handlers);
                                   done->store(true, std::memory_order_release);
                                 })});
  }

  void ForgetDrained() {
    for (auto it = draining_.begin(); it != draining_.end();) {
      if (!it->done->load(std::memory_order_acquire)) {
        ++it;
        continue;
      }
      it->task.Join();
      it = draining_.erase(it);
    }
  }

  void AwaitDraining(const std::string& key) {
    for (auto it = draining_.begin(); it != draining_.end();) {
      if (it->key != key) {
        ++it;
        continue;
      }
      it->task.Join();
      it = draining_.erase(it);
    }
  }

  // Asks every handler of the object to close (or drain) and empties its slots; returns the handlers that
  // are closing, for AwaitTeardown.
  std::vector<std::shared_ptr<Handler>> StartTeardown(objWrapper& obj, bool drain) {
    std::vector<std::shared_ptr<Handler>> closing;
    for (handlerWrapper& slot : obj.handlers) {
      if (!slot.handler) continue;
      log_.Debug().Printf("closing {} for {}", slot.name, obj.key);
      {
        core::MutexLock lock(l_);
        pipelineCounters_[slot.name]--;
      }
      if (const core::Error err = slot.handler->RequestClose(drain); !err.ok()) {
        log_.Warn().Printf("failed to close handler. {}", err);
        continue;
      }
      closing.push_back(std::move(slot.handler));
    }
    obj.handlers.clear();
    return closing;
  }

  static void AwaitTeardown(const std::vector<std::shared_ptr<Handler>>& closing) {
    for (const std::shared_ptr<Handler>& handler : closing) handler->AwaitClosed();
  }

  void Teardown(objWrapper& obj, bool drain) { AwaitTeardown(StartTeardown(obj, drain)); }

  // After a subscription that ended normally: every object it did not report is drained, all at once.
  void Clean() {
    log_.Debug().Printf("cleaning");
    struct Outdated {
      std::string key;
      core::metrics::Deferred timing;
      std::vector<std::shared_ptr<Handler>> closing;
    };
    std::vector<Outdated> outdated;
    for (auto it = objMap_.begin(); it != objMap_.end();) {
      if (it->second.updated >= subscription_) {
        ++it;
        continue;
      }
      log_.Debug().Printf("missed object {}", it->first);
      core::metrics::Deferred timing = metricContainersOutdatedTeardownTimer_->Start(clock_);
      log_.Debug().Printf("closing handlers for outdated object {}", it->first);
      std::vector<std::shared_ptr<Handler>> closing = StartTeardown(it->second, !closeSignal_.closed());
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
  const std::shared_ptr<Provider> provider_;
  const std::vector<std::shared_ptr<Factory>> factories_;
  core::Clock& clock_;

  core::CloseSignal closeSignal_;
  bool started_ = false;
  core::Task worker_;
  core::Mutex wake_mu_;  // with wake_: the subscription's wait for its reader or the stop signal
  std::condition_variable wake_;
  bool readerDone_ FW_GUARDED_BY(wake_mu_) = false;

  // Used by one task at a time: the reader during a subscription, the worker in between, Close after both.
  std::map<std::string, objWrapper> objMap_;
  std::list<Draining> draining_;
  uint64_t subscription_ = 0;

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
