// The concurrency kit: clocks, close signals, wait groups, tasks and the bounded queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/close_signal.h"
#include "core/task.h"
#include "core/wait_group.h"

namespace fernwick::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ManualClock, WaitersWakeOnlyWhenTheirDeadlinePasses) {
  ManualClock clock;
  CloseSignal never;
  std::atomic<bool> woke{false};
  Task t("sleeper", [&] {
    EXPECT_FALSE(never.WaitFor(seconds(10), clock));
    woke = true;
  });
  // A second waiter with the earlier deadline: once it has woken, the sleeper has seen the same step.
  const Time due = clock.Now() + seconds(9);
  Task earlier("earlier", [&] { EXPECT_FALSE(never.WaitFor(seconds(9), clock)); });
  ASSERT_TRUE(clock.AwaitWaiters(2));
  EXPECT_EQ(clock.Deadlines(), (std::multiset<Time>{due, due + seconds(1)}));
  clock.Advance(seconds(9));
  earlier.Join();
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.Deadlines(), std::multiset<Time>{due + seconds(1)});
  clock.Advance(seconds(1));
  t.Join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(CloseSignal, WakesWaitersOnAnyClock) {
  ManualClock clock;
  CloseSignal signal;
  std::atomic<int> fired{0};
  Task a("a", [&] { fired += signal.WaitFor(std::chrono::hours(1), clock); });
  Task b("b", [&] { fired += signal.WaitFor(std::chrono::hours(1)); });
  Task c("c", [&] {
    signal.Wait();
    fired++;
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  signal.Close();
  signal.Close();  // a second close changes nothing
  a.Join();
  b.Join();
  c.Join();
  EXPECT_EQ(fired, 3);
  EXPECT_TRUE(signal.WaitFor(seconds(1), clock));
}

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 8; i++) {
    wg.Add();
    tasks.emplace_back("worker", [&] {
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 8);
  ManualClock clock;
  wg.Add();
  Task waiter("waiter", [&] { EXPECT_FALSE(wg.WaitFor(seconds(5), clock)); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(5));
  waiter.Join();
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(seconds(5), clock));
}

// glibc may give a new thread the cached stack of an earlier one that is up to four times larger than asked
// for, so the size is measured in a process of its own, where no earlier thread has left a stack behind.
TEST(Task, RunsOnASmallStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        size_t stack = 0;
        Task("small", [&] {
          pthread_attr_t attr;
          pthread_getattr_np(pthread_self(), &attr);
          pthread_attr_getstacksize(&attr, &stack);
          pthread_attr_destroy(&attr);
        }).Join();
        std::fprintf(stderr, "stack %zu\n", stack);
        std::_Exit(stack >= Task::kSmallStack && stack < Task::kSmallStack * 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "stack");
}

TEST(Task, JoinsOnDestruction) {
  std::atomic<bool> ran{false};
  {
    Task t("small", [&] {
      std::this_thread::sleep_for(milliseconds(10));
      ran = true;
    });
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_TRUE(ran);

  Task moved("moved", [] {});
  Task target = std::move(moved);
  EXPECT_FALSE(moved.joinable());
  target.Join();
  EXPECT_FALSE(target.joinable());
}

TEST(BoundedQueue, BlocksProducersWhenFullAndHandsOutBatches) {
  ManualClock clock;
  BoundedQueue<int> q(4, clock);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(q.Push(i));
  int extra = 99;
  EXPECT_FALSE(q.TryPush(extra));

  std::atomic<bool> pushed{false};
  Task producer("producer", [&] {
    EXPECT_TRUE(q.Push(4));
    pushed = true;
  });
  ASSERT_TRUE(clock.AwaitDeadline(Time::max())) << "the fifth waits for room";
  EXPECT_FALSE(pushed);

  std::vector<int> out;
  EXPECT_EQ(q.PopBatch(out, 3), 3u);
  producer.Join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.PopBatch(out, 10), 2u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BoundedQueue, StopWaitingReleasesBlockedProducersAndStillTakesWhatFits) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Push(0));
  ASSERT_TRUE(q.Push(1));
  int blocked = 2;
  Task producer("producer", [&] { EXPECT_FALSE(q.Push(blocked)); });
  q.StopWaiting();
  producer.Join();
  EXPECT_EQ(blocked, 2) << "a refused value stays with the caller";
  std::vector<int> out;
  EXPECT_EQ(q.PopBatch(out, 1), 1u);
  EXPECT_TRUE(q.Push(3)) << "room is still used";
  EXPECT_FALSE(q.Push(4));
  EXPECT_EQ(q.PopBatch(out, 10), 2u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 3}));
}

TEST(BoundedQueue, PopBatchGivesUpAtTheDeadlineAndDrainsAfterClose) {
  ManualClock clock;
  BoundedQueue<int> q(8, clock);
  std::vector<int> out;
  Task consumer("consumer", [&] { EXPECT_EQ(q.PopBatch(out, 8, clock.Now() + seconds(1)), 0u); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(1));
  consumer.Join();

  ASSERT_TRUE(q.Push(7));
  q.Close();
  EXPECT_FALSE(q.Push(8));
  EXPECT_EQ(q.Pop(), 7);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

}  // namespace
}  // namespace fernwick::core
