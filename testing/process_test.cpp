#include "testing/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace fernwick::testing {
namespace {

using namespace std::chrono_literals;

// Tests start children while their fakes' threads allocate: a child made from such a process must not wait
// on a lock that one of those threads held at the moment it was made.
TEST(ProcessTest, ChildrenStartWhileOtherThreadsAllocate) {
  TempDir dir;
  std::atomic<bool> stop = false;
  std::vector<std::thread> allocators;
  for (int t = 0; t < 4; t++) {
    allocators.emplace_back([&] {
      while (!stop) {
        std::vector<std::unique_ptr<std::string>> held;
        for (int i = 0; i < 64; i++) held.push_back(std::make_unique<std::string>(100 + i, 'x'));
      }
    });
  }
  int ended = 0;
  for (int i = 0; i < 200; i++) {
    Process child({"/bin/sh", "-c", "echo \"$GREETING\"", "sh"}, {{"GREETING", "hi"}}, dir.path());
    const std::optional<int> status = child.WaitFor(10s);
    if (!status.has_value()) break;
    EXPECT_EQ(*status, 0);
    ended++;
  }
  stop = true;
  for (std::thread& t : allocators) t.join();
  EXPECT_EQ(ended, 200) << "a child never reached its program";
}

TEST(ProcessTest, OutputsEnvironmentAndStatus) {
  TempDir dir;
  ::setenv("FERNWICK_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("FERNWICK_PROCESS_TEST_REPLACED", "old", 1);
  Process child({"/bin/sh", "-c",
                 "echo \"$FERNWICK_PROCESS_TEST_KEPT $FERNWICK_PROCESS_TEST_REPLACED\"; echo oops >&2; exit 3"},
                {{"FERNWICK_PROCESS_TEST_REPLACED", "new"}}, dir.path());
  EXPECT_EQ(child.Wait(), 3);
  EXPECT_EQ(child.Stdout(), "kept new\n");
  EXPECT_EQ(child.Stderr(), "oops\n");
  ::unsetenv("FERNWICK_PROCESS_TEST_KEPT");
  ::unsetenv("FERNWICK_PROCESS_TEST_REPLACED");

  Process missing({dir.Path("no-such-program")}, {}, dir.path());
  EXPECT_EQ(missing.Wait(), 127);
}

// A runner that ignores or blocks a signal (a shell does so for what it starts in the background) does not
// pass that on: the child ends on SIGINT as a daemon started by hand would.
TEST(ProcessTest, TheChildStartsWithTheDefaultSignals) {
  TempDir dir;
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &previous), 0);
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  Process interrupted({"/bin/sleep", "30"}, {}, dir.path());
  Process terminated({"/bin/sleep", "30"}, {}, dir.path());
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGINT, &previous, nullptr);
  interrupted.Signal(SIGINT);
  EXPECT_EQ(interrupted.WaitFor(10s), 128 + SIGINT);
  terminated.Signal(SIGTERM);
  EXPECT_EQ(terminated.WaitFor(10s), 128 + SIGTERM);
}

}  // namespace
}  // namespace fernwick::testing
