// An output for the tests of the file inputs: records every message under its event's source and
// acknowledges it, as an output does once it has delivered an event. While held, publishers wait, as they
// do on the full queue of a writer whose collector does not answer.
#pragma once

#include <condition_variable>
#include <map>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::file::fakes {

class AckingOutput final : public Output {
 public:
  void Flush(bool) override {}
  core::Error Initialize(const Context&) override { return {}; }
  std::string_view Name() const override { return "acking"; }
  void Publish(const Context&, EventPtr event) override {
    {
      core::MutexLock lock(mu_);
      released_.wait(lock.unique(), [this]() FW_NO_THREAD_SAFETY_ANALYSIS { return !held_; });
      by_source_[event->Annotations().Source].emplace_back(event->Message.view());
      all_.emplace_back(event->Message.view());
    }
    event->Ack();
  }

  void Hold() {
    core::MutexLock lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      core::MutexLock lock(mu_);
      held_ = false;
    }
    released_.notify_all();
  }

  std::vector<std::string> Of(const std::string& source) const {
    core::MutexLock lock(mu_);
    auto it = by_source_.find(source);
    return it == by_source_.end() ? std::vector<std::string>{} : it->second;
  }
  std::vector<std::string> All() const {
    core::MutexLock lock(mu_);
    return all_;
  }
  size_t Count() const {
    core::MutexLock lock(mu_);
    return all_.size();
  }

 private:
  mutable core::Mutex mu_;
  std::condition_variable released_;
  bool held_ FW_GUARDED_BY(mu_) = false;
  std::map<std::string, std::vector<std::string>> by_source_ FW_GUARDED_BY(mu_);
  std::vector<std::string> all_ FW_GUARDED_BY(mu_);
};

}  // namespace fernwick::pipeline::input::file::fakes
