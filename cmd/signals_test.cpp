// The signal task, fed signal records through a pipe instead of the process's own signals.
#include "cmd/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace fernwick::cmd {
namespace {

void Send(int fd, int sig) {
  signalfd_siginfo info{};
  info.ssi_signo = static_cast<uint32_t>(sig);
  ASSERT_EQ(::write(fd, &info, sizeof(info)), static_cast<ssize_t>(sizeof(info)));
}

TEST(SignalTask, ArchiveRequestsMadeDuringOneAskForOneMoreAndStopsEndThem) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::mutex mu;
  std::condition_variable cv;
  int written = 0;
  bool release = false;
  auto archive = [&] {
    std::unique_lock<std::mutex> lock(mu);
    written++;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto wait_written = [&](int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return written >= n; });
  };
  {
    StopQueue stop;
    SignalTask task(stop, archive, fds[0]);
    Send(fds[1], SIGUSR1);
    ASSERT_TRUE(wait_written(1));
    for (int i = 0; i < 5; i++) Send(fds[1], SIGUSR1);  // while the first archive is being written
    Send(fds[1], SIGTERM);
    stop.Take();  // the records before the stop were all taken
    {
      std::lock_guard<std::mutex> lock(mu);
      release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(wait_written(2));
    Send(fds[1], SIGUSR1);  // after the stop: ignored
  }  // the tasks end here
  EXPECT_EQ(written, 2);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace fernwick::cmd
