#include "cmd/signals.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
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

// Ends the process by `sig`; where the system drops that (the first process of a container), with the
// status a shell gives a process ended by it. Only calls that are safe in a signal handler.
void EndBySignal(int sig) {
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

void BlockHandledSignals() {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StopOnHandledSignals() {
  struct sigaction stop {};
  stop.sa_handler = EndBySignal;
  sigemptyset(&stop.sa_mask);
  // The handler runs once, with the signal's default action back and the signal not blocked, so that
  // raising it again ends the process by that signal.
  stop.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sig == SIGHUP && sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaction(sig, &stop, nullptr);
  }
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalTask::SignalTask(StopQueue& stop, std::function<void()> on_diag, int source)
    : stop_(stop), on_diag_(std::move(on_diag)) {
  if (source < 0) {
    const sigset_t set = HandledSignals();
    own_source_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (own_source_ < 0) {
      core::log::Warn().Printf("failed to take signals. {}", core::Error::FromErrno("signalfd", errno));
    }
    source = own_source_;
  }
  source_ = source;
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  archives_ = core::Task("diag", [this] { WriteArchives(); });
  signals_ = core::Task("signals", [this] { Take(); });
}

SignalTask::~SignalTask() {
  {
    core::MutexLock lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  const uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof(one));
  signals_.Join();
  archives_.Join();
  if (wake_ >= 0) ::close(wake_);
  if (own_source_ >= 0) ::close(own_source_);
}

void SignalTask::Take() {
  bool stopping = false;
  while (true) {
    pollfd fds[2] = {{source_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || source_ < 0) return;
    signalfd_siginfo info;
    const ssize_t n = ::read(source_, &info, sizeof(info));
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof(info))) return;
    if (stopping) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    core::log::Info().Printf("Got signal: {}", Describe(sig));
    if (sig == SIGUSR1) {
      {
        core::MutexLock lock(mu_);
        archive_asked_ = true;
      }
      changed_.notify_all();
      continue;
    }
    stopping = true;
    stop_.Put();
  }
}

void SignalTask::WriteArchives() {
  core::MutexLock lock(mu_);
  while (true) {
    changed_.wait(lock.unique(),
                  [this]() FW_NO_THREAD_SAFETY_ANALYSIS { return archive_asked_ || closing_; });
    if (closing_) return;
    archive_asked_ = false;
    lock.unique().unlock();
    on_diag_();
    lock.unique().lock();
  }
}

}  // namespace fernwick::cmd
