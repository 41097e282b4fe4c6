// The closer registry: every long-lived object registers how to close it under a name and an order
// number; shutdown closes the orders in ascending order, all closers of one order in parallel, and starts
// an order only when every closer of the one before has returned.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace fernwick::environment {

using Closer = std::function<core::Error()>;

class Closers {
 public:
  explicit Closers(core::Clock& clock = core::SystemClock()) : clock_(clock) {}

  // Registers a closer. Names are unique within an order.
  void AddCloser(int order, std::string name, Closer closer);

  // Closes everything, order by order. A closer still running after a second is reported as
  // "still waiting for <name> (order = <n>)" about once a second; there is no time limit.
  void ShutdownAll();

 private:
  struct namedCloser {
    Closer closer;
    std::string name;
  };
  void CloseOrder(int order, std::vector<namedCloser>& closers);

  core::Clock& clock_;
  std::map<int, std::vector<namedCloser>> shutdown_;
};

}  // namespace fernwick::environment
