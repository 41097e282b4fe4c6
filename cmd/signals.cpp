#include "cmd/signals.h"

#include <signal.h>
#include <string.h>

#include <thread>

#include "core/log/log.h"

namespace fernwick::cmd {
namespace {

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

// The descriptions operators see in "Got signal: ..." lines.
const char* Describe(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGUSR1:
      return "user defined signal 1";
    default:
      return strsignal(sig);
  }
}

}  // namespace

void BlockHandledSignals() {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalTask(StopQueue& stop, std::function<void()> on_diag) {
  // The task lives until the process ends: after the hand-over it keeps taking (and ignoring) signals.
  std::thread([&stop, on_diag = std::move(on_diag)] {
    const sigset_t set = HandledSignals();
    bool stopping = false;
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stopping) continue;
      core::log::Info().Printf("Got signal: {}", Describe(sig));
      if (sig == SIGUSR1) {
        std::thread(on_diag).detach();
        continue;
      }
      stopping = true;
      stop.Put();
    }
  }).detach();
}

}  // namespace fernwick::cmd
