// Health checks of the node, run on an interval; they report through alarm lines on standard output.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/close_signal.h"
#include "core/error.h"
#include "core/task.h"

namespace fernwick::diagnostics {

// The settings of one check: the `settings.` keys of its configuration section.
using Settings = std::map<std::string, std::string>;

class Check {
 public:
  virtual ~Check() = default;
  // Success when healthy; otherwise the error's text is the alarm's reason.
  virtual core::Error Do() = 0;
  virtual std::string Name() const = 0;
};

// Runs a check at once and then every `interval`: `ALARM-ON "<name>" <reason>` on every failing run, and
// `ALARM-OFF "<name>"` after the first successful run only.
class IntervalCheck {
 public:
  IntervalCheck(Settings settings, std::unique_ptr<Check> check, core::Clock& clock = core::SystemClock());
  ~IntervalCheck();

  // Reads `interval` and starts the check's task.
  core::Error Start();
  // Stops the task when it next waits; a run in progress completes. Always succeeds.
  core::Error Close();

 private:
  void Run(core::Duration interval);

  const Settings settings_;
  const std::unique_ptr<Check> check_;
  core::Clock& clock_;
  core::CloseSignal close_;
  core::Task task_;
};

std::unique_ptr<IntervalCheck> NewIntervalCheck(Settings settings, std::unique_ptr<Check> check,
                                                core::Clock& clock = core::SystemClock());

}  // namespace fernwick::diagnostics
