// The concurrency kit: clocks, close signals, wait groups, tasks and the bounded queue.
#include <gtest/gtest.h>

#include <atomic>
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
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(*clock.Deadlines().begin(), clock.Now() + seconds(10));
  clock.Advance(seconds(9));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(woke);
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

TEST(Task, RunsOnASmallStackAndJoinsOnDestruction) {
  std::atomic<bool> ran{false};
  size_t stack = 0;
  {
    Task t("small", [&] {
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
      std::this_thread::sleep_for(milliseconds(10));
      ran = true;
    });
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_TRUE(ran);
  EXPECT_GE(stack, Task::kSmallStack);
  EXPECT_LT(stack, Task::kSmallStack * 2);

  Task moved("moved", [] {});
  Task target = std::move(moved);
  EXPECT_FALSE(moved.joinable());
  target.Join();
  EXPECT_FALSE(target.joinable());
}

TEST(BoundedQueue, BlocksProducersWhenFullAndHandsOutBatches) {
  BoundedQueue<int> q(4);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(q.Push(i));
  int extra = 99;
  EXPECT_FALSE(q.TryPush(extra));

  std::atomic<bool> pushed{false};
  Task producer("producer", [&] {
    EXPECT_TRUE(q.Push(4));
    pushed = true;
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(pushed);  // back-pressure: the fifth waits for room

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
