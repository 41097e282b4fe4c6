// An output for the tests of the file inputs: records every message under its event's source and
// acknowledges it, as an output does once it has delivered an event.
#pragma once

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
      by_source_[event->Annotations().Source].emplace_back(event->Message.view());
      all_.emplace_back(event->Message.view());
    }
    event->Ack();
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
  std::map<std::string, std::vector<std::string>> by_source_ FW_GUARDED_BY(mu_);
  std::vector<std::string> all_ FW_GUARDED_BY(mu_);
};

}  // namespace fernwick::pipeline::input::file::fakes
