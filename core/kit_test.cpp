// The concurrency kit: clocks and their alarms, close signals, wait groups, tasks, the worker pool and the
// bounded queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/close_signal.h"
#include "core/task.h"
#include "core/wait_group.h"
#include "core/worker_pool.h"
#include "testing/eventually.h"

namespace fernwick::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using fernwick::testing::Eventually;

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

// An alarm that runs a function when it rings.
class FunctionAlarm final : public Alarm {
 public:
  explicit FunctionAlarm(std::function<void()> ring) : ring_(std::move(ring)) {}
  void Ring() override { ring_(); }

 private:
  std::function<void()> ring_;
};

TEST(Alarms, RingOnceWhenTheManualClockPassesThemEarliestFirst) {
  ManualClock clock;
  const Duration now = clock.Monotonic();
  std::vector<std::string> rung;
  FunctionAlarm a([&] { rung.push_back("a"); }), b([&] { rung.push_back("b"); }), c([&] { rung.push_back("c"); });
  clock.Arm(a, now + seconds(3));
  clock.Arm(b, now + seconds(1));
  clock.Arm(c, now + seconds(2));
  clock.Arm(a, now + seconds(5));  // moved
  clock.Cancel(c);
  EXPECT_EQ(clock.Waiters(), 2u);
  EXPECT_EQ(clock.Deadlines(), (std::multiset<Time>{Time(now + seconds(1)), Time(now + seconds(5))}));
  clock.Advance(seconds(4));
  EXPECT_EQ(rung, std::vector<std::string>{"b"});
  clock.Advance(seconds(10));
  EXPECT_EQ(rung, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(Alarms, TheRealClockRingsAndCancelWaitsForARingUnderWay) {
  Clock& clock = SystemClock();
  // An alarm armed again from its own ring, as a sleeper does.
  std::atomic<int> rings{0};
  FunctionAlarm* self = nullptr;
  FunctionAlarm repeating([&] {
    if (++rings < 3) clock.Arm(*self, clock.Monotonic());
  });
  self = &repeating;
  clock.Arm(repeating, clock.Monotonic() + milliseconds(1));
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (rings < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  clock.Cancel(repeating);
  EXPECT_EQ(rings, 3);

  // A ring under way: Cancel returns only after it.
  std::atomic<bool> in_ring{false}, release{false};
  std::vector<std::string> order;
  std::mutex order_mu;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> lock(order_mu);
    order.push_back(what);
  };
  FunctionAlarm slow([&] {
    in_ring = true;
    while (!release) std::this_thread::sleep_for(milliseconds(1));
    note("ring ended");
  });
  clock.Arm(slow, clock.Monotonic());
  while (!in_ring) std::this_thread::sleep_for(milliseconds(1));
  Task canceller("cancel", [&] {
    clock.Cancel(slow);
    note("cancel returned");
  });
  std::this_thread::sleep_for(milliseconds(20));
  release = true;
  canceller.Join();
  EXPECT_EQ(order, (std::vector<std::string>{"ring ended", "cancel returned"}));
}

TEST(Alarms, TheRealClockRingsEveryArmedAlarmOnceAndNoDisarmedOne) {
  Clock& clock = SystemClock();
  // Many alarms due at the same few times (they share slots), some moved, some disarmed, then one due after
  // all of them: alarms ring in deadline order, so once it has rung every other one has had its turn.
  constexpr int kAlarms = 60;
  std::mutex mu;
  std::vector<int> rings(kAlarms, 0);
  std::vector<std::unique_ptr<FunctionAlarm>> alarms;
  for (int i = 0; i < kAlarms; i++) {
    alarms.push_back(std::make_unique<FunctionAlarm>([&mu, &rings, i] {
      std::lock_guard<std::mutex> lock(mu);
      rings[static_cast<size_t>(i)]++;
    }));
  }
  std::atomic<bool> last_rang{false};
  FunctionAlarm last([&] { last_rang = true; });
  const Duration start = clock.Monotonic();
  for (int i = 0; i < kAlarms; i++) clock.Arm(*alarms[static_cast<size_t>(i)], start + milliseconds(40 + i % 3));
  for (int i = 0; i < kAlarms; i += 4) clock.Arm(*alarms[static_cast<size_t>(i)], start + milliseconds(60));
  for (int i = 1; i < kAlarms; i += 5) clock.Cancel(*alarms[static_cast<size_t>(i)]);
  clock.Arm(last, start + milliseconds(300));
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (!last_rang && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(last_rang);
  std::lock_guard<std::mutex> lock(mu);
  for (int i = 0; i < kAlarms; i++) EXPECT_EQ(rings[static_cast<size_t>(i)], i % 5 == 1 ? 0 : 1) << "alarm " << i;
}

// A job that runs a function.
class FunctionJob final : public WorkerPool::Job {
 public:
  explicit FunctionJob(std::function<void()> run) : run_(std::move(run)) {}
  void Run() override { run_(); }

 private:
  std::function<void()> run_;
};

TEST(WorkerPool, RunsEveryJobOnAtMostItsThreads) {
  std::atomic<int> ran{0}, active{0}, most{0};
  std::vector<std::unique_ptr<FunctionJob>> jobs;
  {
    WorkerPool pool("kit-pool", 3);
    for (int i = 0; i < 60; i++) {
      jobs.push_back(std::make_unique<FunctionJob>([&] {
        const int now = ++active;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(milliseconds(1));
        active--;
        ran++;
      }));
      pool.Submit(*jobs.back());
    }
  }  // the pool's end runs what is queued
  EXPECT_EQ(ran, 60);
  EXPECT_LE(most, 3);
  EXPECT_GE(most, 1);
}

TEST(WorkerPool, AJobQueuedBehindALongOneWakesAnIdleWorker) {
  std::optional<WorkerPool> pool(std::in_place, "kit-pool", 2);
  std::atomic<bool> release{false}, second_ran{false}, first_ran{false};
  FunctionJob second([&] { second_ran = true; });
  FunctionJob first([&] {
    // The other worker is idle (from the second round on, when both have run): the second job waits a
    // moment for this one, then wakes it.
    pool->Submit(second);
    while (!release) std::this_thread::sleep_for(milliseconds(1));
    first_ran = true;
  });
  for (int round = 0; round < 5; round++) {
    release = second_ran = first_ran = false;
    pool->Submit(first);
    EXPECT_TRUE(Eventually([&] { return second_ran.load(); })) << "round " << round;
    release = true;
    ASSERT_TRUE(Eventually([&] { return first_ran.load(); }));
  }
  pool.reset();  // before the jobs go
}

TEST(WorkerPool, AWorkerWhoseJobWaitedForRoomStandsAsideWhileAnotherIsAwake) {
  using Clock = std::chrono::steady_clock;
  std::optional<WorkerPool> pool(std::in_place, "kit-pool", 2);
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  // Two jobs wait for room in the full queue, one on each worker (the second woken by the nudge). Behind
  // them: a job that holds its worker until released, then a short one.
  std::atomic<int> feeding{0};
  std::mutex mu;
  Clock::time_point first_fed = Clock::time_point::max();
  auto feed = [&](int item) {
    feeding++;
    EXPECT_TRUE(full.Push(item));
    std::lock_guard<std::mutex> lock(mu);
    first_fed = std::min(first_fed, Clock::now());
  };
  FunctionJob feed_a([&] { feed(1); });
  FunctionJob feed_b([&] { feed(2); });
  CloseSignal release;
  FunctionJob holding([&] { release.Wait(); });
  std::atomic<bool> short_ran{false};
  Clock::time_point short_started;
  FunctionJob short_job([&] {
    std::lock_guard<std::mutex> lock(mu);
    short_started = Clock::now();
    short_ran = true;
  });
  pool->Submit(feed_a);
  pool->Submit(feed_b);
  pool->Submit(holding);
  pool->Submit(short_job);
  ASSERT_TRUE(Eventually([&] { return feeding == 2; }));
  std::this_thread::sleep_for(milliseconds(20));  // both wait for room
  std::vector<int> taken;
  while (taken.size() < 3) full.PopBatch(taken, 3, SystemClock().Now() + seconds(30));

  // Both workers were awake when the feeding ended. The first to end stood aside, the other took the
  // holding job, and the short one waited for the nudge (10 ms at least) to wake the worker that stood
  // aside; had both stayed awake, it would have run at once on the other worker.
  EXPECT_TRUE(Eventually([&] { return short_ran.load(); })) << "a worker that stood aside is woken for a job";
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_GE(short_started - first_fed, milliseconds(10));
  }
  release.Close();
  pool.reset();  // before the jobs go
}

TEST(WorkerPool, JobsSubmittedInARoundAreQueuedWhenItClosesInTheirOrder) {
  std::mutex mu;
  std::vector<int> ran_a;
  std::atomic<int> ran_b{0};
  std::vector<std::unique_ptr<FunctionJob>> jobs;
  auto job_a = [&](int i) {
    jobs.push_back(std::make_unique<FunctionJob>([&, i] {
      std::lock_guard<std::mutex> lock(mu);
      ran_a.push_back(i);
    }));
    return jobs.back().get();
  };
  auto ran = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return ran_a.size();
  };
  std::vector<int> expected;
  FunctionJob count_b([&] { ran_b++; });
  {
    WorkerPool a("kit-pool-a", 1), b("kit-pool-b", 2);
    {
      WorkerPool::Round round;
      for (int i = 0; i < 5; i++) a.Submit(*job_a(i));
      {
        WorkerPool::Round nested;  // closing it hands nothing over
        b.Submit(count_b);
        for (int i = 5; i < 10; i++) a.Submit(*job_a(i));
      }
      std::this_thread::sleep_for(milliseconds(20));
      EXPECT_EQ(ran(), 0u);
      EXPECT_EQ(ran_b, 0);
    }
    EXPECT_TRUE(Eventually([&] { return ran() == 10 && ran_b == 1; }));
    {
      // More than a round holds at once: handed over as it goes, none lost, none out of order.
      WorkerPool::Round round;
      for (int i = 10; i < 700; i++) a.Submit(*job_a(i));
    }
    EXPECT_TRUE(Eventually([&] { return ran() == 700; }));
  }
  for (int i = 0; i < 700; i++) expected.push_back(i);
  EXPECT_EQ(ran_a, expected);
}

TEST(WorkerPool, AWorkerThatWaitsForTheRestGetsAStandIn) {
  WorkerPool pool("kit-pool", 1);
  std::mutex mu;
  std::condition_variable cv;
  bool second_ran = false;
  FunctionJob second([&] {
    std::lock_guard<std::mutex> lock(mu);
    second_ran = true;
    cv.notify_all();
  });
  std::atomic<bool> first_done{false};
  FunctionJob first([&] {
    EXPECT_TRUE(pool.OnWorker());
    WorkerPool::Blocked blocked(pool);
    pool.Submit(second);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return second_ran; });
    first_done = true;
  });
  pool.Submit(first);
  EXPECT_TRUE(Eventually([&] { return first_done.load(); }));
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 1; })) << "the stand-in ends";
  EXPECT_FALSE(pool.OnWorker());

  pool.Resize(4);
  EXPECT_EQ(pool.threads(), 4u);
  pool.Resize(2);
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 2; }));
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

// A consumer asleep on a queue that pool jobs feed is woken once the worker runs out of jobs, and before a
// job waits for room, even though the pushes themselves leave it asleep.
TEST(DeferredWakes, APoolWorkerWakesThePopperItFedBeforeItIdlesOrWaitsForRoom) {
  BoundedQueue<int> q(4);
  std::mutex mu;
  std::vector<int> got;
  Task consumer("consumer", [&] {
    std::vector<int> batch;
    while (q.PopBatch(batch, 100) > 0) {  // no deadline: only a wake brings it what was pushed
      std::lock_guard<std::mutex> lock(mu);
      got.insert(got.end(), batch.begin(), batch.end());
      batch.clear();
    }
  });
  auto received = [&](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (got.size() >= n) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
  };
  std::optional<WorkerPool> pool(std::in_place, "kit-pool", 1);
  int next = 0;
  FunctionJob one([&] { EXPECT_TRUE(q.Push(next++)); });
  FunctionJob many([&] {
    for (int i = 0; i < 10; i++) EXPECT_TRUE(q.Push(next++));  // more than the queue holds
  });
  FunctionJob at_once([&] {
    std::vector<int> values(10);
    for (int& v : values) v = next++;
    EXPECT_EQ(q.PushAll(values), 10u);
  });
  bool all = true;
  for (int round = 0; round < 10 && all; round++) {
    pool->Submit(one);
    all = received(static_cast<size_t>(round * 21 + 1));
    if (all) {
      pool->Submit(many);
      all = received(static_cast<size_t>(round * 21 + 11));
    }
    if (all) {
      pool->Submit(at_once);
      all = received(static_cast<size_t>(round * 21 + 21));
    }
  }
  q.Close();  // lets the consumer end, whatever happened
  consumer.Join();
  pool.reset();
  EXPECT_TRUE(all) << "the consumer slept through pushed items";
  std::vector<int> want(got.size());
  for (size_t i = 0; i < want.size(); i++) want[i] = static_cast<int>(i);
  EXPECT_EQ(got, want) << "in order";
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

// An item weighs its value in bytes.
struct ValueWeight {
  size_t operator()(int v) const { return static_cast<size_t>(v); }
};

TEST(BoundedQueue, ABoundInBytesFillsTheQueueWithFewLargeItemsAndLetsOneLargerThanItThrough) {
  ManualClock clock;
  BoundedQueue<int, ValueWeight> q(100, 10, clock);
  ASSERT_TRUE(q.Push(30)) << "an empty queue takes an item larger than its bound";
  std::atomic<int> pushed{0};
  Task producer("producer", [&] {
    for (int v : {1, 4, 4, 1, 2}) {
      EXPECT_TRUE(q.Push(v));
      pushed++;
    }
  });
  ASSERT_TRUE(clock.AwaitDeadline(Time::max())) << "full in bytes with room for 99 more items";
  EXPECT_EQ(pushed, 0);

  std::vector<int> out;
  EXPECT_EQ(q.PopBatch(out, 10, Time::max()), 1u);
  // 1 + 4 + 4 weigh 9, below the bound: the next 1 fills it and the 2 waits.
  ASSERT_TRUE(Eventually([&] { return pushed == 4; }));
  ASSERT_TRUE(clock.AwaitDeadline(Time::max()));
  EXPECT_EQ(q.bytes(), 10u);
  EXPECT_EQ(q.PopBatch(out, 10, Time::max(), 5), 2u) << "taking stops once the items taken weigh 5";
  producer.Join();  // woken with the queue down to half its bytes
  EXPECT_EQ(q.PopBatch(out, 10, Time::max()), 3u);
  EXPECT_EQ(out, (std::vector<int>{30, 1, 4, 4, 1, 2}));
  EXPECT_EQ(q.bytes(), 0u);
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

TEST(BoundedQueue, PushAllLeavesWhatItCouldNotAppendAfterStopWaitingOrClose) {
  BoundedQueue<int> q(3);
  std::vector<int> values{0, 1, 2, 3, 4};
  Task producer("producer", [&] { EXPECT_EQ(q.PushAll(values), 4u); });
  std::vector<int> out;
  EXPECT_EQ(q.PopBatch(out, 1), 1u);
  while (q.size() < 3) std::this_thread::sleep_for(milliseconds(1));
  q.StopWaiting();  // the producer waits for room for the fifth
  producer.Join();
  EXPECT_EQ(values[4], 4) << "a value not appended stays with the caller";
  EXPECT_EQ(q.PopBatch(out, 10), 3u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3}));

  std::vector<int> more{5, 6};
  q.Close();
  EXPECT_EQ(q.PushAll(more), 0u);
  EXPECT_EQ(more, (std::vector<int>{5, 6}));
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
