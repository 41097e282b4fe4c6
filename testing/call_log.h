// CallLog: what was called, in order, across tasks. Fakes add one entry per call they see
// ("input.initialize", "output.close"), and tests compare the entries.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/mutex.h"

namespace fernwick::testing {

class CallLog {
 public:
  void Add(std::string entry) {
    core::MutexLock lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    core::MutexLock lock(mu_);
    return entries_;
  }

 private:
  mutable core::Mutex mu_;
  std::vector<std::string> entries_ FW_GUARDED_BY(mu_);
};

}  // namespace fernwick::testing
