/*
 * Runs one check over and over on a task of its own and prints the outcome as alarm lines. Start
 * validates the interval before it launches the loop, so a bad setting starts no task. Between
 * runs the loop waits on the close signal, which is how closing ends it; only the destructor
 * joins.
 */
#include "diagnostics/check.h"

#include "core/duration.h"
#include "core/log/log.h"

namespace fernwick::diagnostics {

IntervalCheck::IntervalCheck(Settings settings, std::unique_ptr<Check> check, core::Clock& clock)
    : settings_(std::move(settings)), check_(std::move(check)), clock_(clock) {}

IntervalCheck::~IntervalCheck() {
  // Signalled before the join, which would otherwise wait for a loop that nothing ends.
  close_.Close();
  task_.Join();
}

core::Error IntervalCheck::Start() {
  auto it = settings_.find("interval");
  if (it == settings_.end()) return core::Error("interval must be set");
  core::Result<core::Duration> interval = core::ParseDuration(it->second);
  if (!interval.ok()) return interval.error();
  if (interval->count() <= 0) {
    return core::Errorf(core::ErrorKind::kInvalid, "interval must be above zero, have {}", it->second);
  }
  task_ = core::Task("check-" + check_->Name(), [this, d = *interval] { Run(d); });
  return core::Error();
}

void IntervalCheck::Run(core::Duration interval) {
  bool succeeded_once = false;
  core::Time next = clock_.Now();
  do {
    // Counted from the previous deadline, not from the end of the run: with 10 s, a run that takes
    // 3 s still leaves the next one due at 10.
    next += interval;
    core::Error err = check_->Do();
    if (!err.ok()) {
      core::log::Printf("ALARM-ON \"{}\" {}", check_->Name(), err);
    } else if (!succeeded_once) {
      succeeded_once = true;
      core::log::Printf("ALARM-OFF \"{}\"", check_->Name());
    }
  } while (!close_.WaitUntil(next, clock_));
}

core::Error IntervalCheck::Close() {
  close_.Close();
  return core::Error();
}

std::unique_ptr<IntervalCheck> NewIntervalCheck(Settings settings, std::unique_ptr<Check> check,
                                                core::Clock& clock) {
  return std::make_unique<IntervalCheck>(std::move(settings), std::move(check), clock);
}

}  // namespace fernwick::diagnostics
