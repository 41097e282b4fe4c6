/*
 * Turns the command line into one command's run and its outcome into the exit status. Run blocks
 * the handled signals before anything else, then goes by the first argument; commands with flags
 * parse them before they act. Monitor leaves the signals blocked for a task that passes them on
 * through a stop queue, while verify, describe and diag let them end the process. Flags that do
 * not parse give 2, a failed start 1.
 */
#include "cmd/run.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/diag/signal_diag.h"
#include "cmd/flag_sets.h"
#include "cmd/help.h"
#include "cmd/limits.h"
#include "cmd/signals.h"
#include "cmd/version.h"
#include "core/log/log.h"

namespace fernwick::cmd {
namespace {

// Parses the flags of a command; false with the exit status when the command must not run.
bool ParseFlags(FlagSet& set, const std::vector<std::string>& args, int& status) {
  std::string err;
  // Asking for help is not kOk either: "monitor -help" prints the usage to stderr and ends with 2.
  // On success `status` is left as it was.
  if (set.Parse(args, err) == FlagSet::Outcome::kOk) return true;
  std::fputs(err.c_str(), stderr);
  status = 2;
  return false;
}

int Fail(const core::Error& err) {
  std::fprintf(stderr, "failed to start collector. %s\n", std::string(err.message()).c_str());
  return 1;
}

int Monitor(const std::vector<std::string>& args) {
  FlagSets& flags = Flags();
  int status = 0;
  if (!ParseFlags(flags.monitor, args, status)) return status;
  const MonitorFlags& f = flags.monitor_flags;
  core::log::Debug().Printf("conf = {}", *f.conf);
  core::log::Debug().Printf("env-override = {}", *f.env_override);
  core::log::Debug().Printf("environment = {}", *f.environment);
  core::log::Debug().Printf("log-level = {}", *f.log_level);
  // An empty flag leaves the level alone. The debug lines above are still subject to the level in
  // force before this.
  if (!f.log_level->empty()) core::log::SetLevel(*f.log_level);

  RaiseOpenFileLimit();
  core::Error err;
  {
    // The queue comes first so that it is destroyed last: the signal task holds a reference to it,
    // and its destructor joins the threads that may still put into it.
    StopQueue stop;
    SignalTask signals(stop, collectDiag);
    err = runMonitor(stop);
  }
  return err.ok() ? 0 : Fail(err);
}

int Verify(const std::vector<std::string>& args) {
  int status = 0;
  if (!ParseFlags(Flags().monitor, args, status)) return status;
  // No signal task takes them: a request that hangs must not keep the operator from stopping the run.
  StopOnHandledSignals();
  runVerify();
  return 0;
}

int Diag(const std::vector<std::string>& args) {
  FlagSets& flags = Flags();
  int status = 0;
  if (!ParseFlags(flags.diag, args, status)) return status;
  StopOnHandledSignals();
  return diag::signalDiag(*flags.stream, diag::DiagOptionsFromEnvironment());
}

}  // namespace

int Run(int argc, char** argv) {
  // Before any thread starts, so that only the signal task ever receives these signals.
  BlockHandledSignals();
  if (argc < 2) {
    std::fprintf(stderr, "Usage of %s:\n", argv[0]);
    return 1;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  FlagSets& flags = Flags();
  int status = 0;
  if (command == "help") {
    help();
    return 0;
  }
  if (command == "version") {
    std::fprintf(stderr, "%s\n", kVersion);
    return 0;
  }
  if (command == "monitor") return Monitor(args);
  if (command == "verify") return Verify(args);
  if (command == "describe") {
    if (!ParseFlags(flags.describe, args, status)) return status;
    StopOnHandledSignals();
    return describe();
  }
  if (command == "diag") return Diag(args);
  if (command == "winservice") {
    // Parsed although the command cannot run here, so a bad flag gives 2 and only good ones reach
    // the error with 1.
    if (!ParseFlags(flags.monitor, args, status)) return status;
    return Fail(core::Error("not supported on non-windows OS"));
  }
  help();
  return 1;
}

}  // namespace fernwick::cmd
