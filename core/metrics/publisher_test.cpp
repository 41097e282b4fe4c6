/*
 * Tests report timing, lifecycle errors and on-demand writing. The timing test drives a manual
 * clock; the other collecting tests use the default clock with a period of one hour, so the report
 * they see comes from Close. The registry is shared by the whole process, so a test looks for its
 * own metric instead of comparing the full list.
 */
#include "core/metrics/publisher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/metrics/metrics.h"
#include "testing/json.h"

namespace fernwick::core::metrics {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Gathers reports from the task's thread while the test thread reads the count, hence the mutex.
// Each view is copied into a string because the report it points to is gone after the callback.
// The callback captures this object's address, so the object must stay in place until Close has
// returned.
struct Reports {
  std::mutex mu;
  std::vector<std::string> all;
  ReportCallback Callback() {
    return [this](std::string_view r) {
      std::lock_guard<std::mutex> lock(mu);
      all.emplace_back(r);
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return all.size();
  }
};

TEST(Publisher, ReportsEveryPeriodAndOnceMoreOnClose) {
  ManualClock clock;
  GetCounter("p_counter")->Store(3);
  auto p = NewPublisher(hours(1), clock);
  Reports reports;
  Tags tags{{"zeta", std::string("z")}, {"cpu_count", int64_t{8}}, {"addon", false}};
  ASSERT_TRUE(p->Collect(tags, reports.Callback()).ok());
  // The clock may move only once the task is waiting. If it moved earlier, the task could compute
  // its first deadline from the advanced time and wait for a second hour that never comes.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(hours(1));
  // The report arrives on another thread, so this polls in steps of 1 ms, 30000 at most, and stops
  // at the first report.
  for (int i = 0; i < 30000 && reports.size() < 1; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(p->Close().ok());
  // No polling is needed here: Close joins the task, so its final report has already been
  // delivered.
  ASSERT_EQ(reports.size(), 2u);

  fernwick::testing::Json r = fernwick::testing::Json::Parse(reports.all[0]);
  EXPECT_EQ(reports.all[0].rfind("{\"Timestamp\":", 0), 0u);
  EXPECT_TRUE(r["Timestamp"].is_number_integer());
  // The manual clock has not moved since the first report, so the seconds match exactly.
  EXPECT_EQ(r["Timestamp"], std::chrono::duration_cast<seconds>(clock.Now().time_since_epoch()).count());
  // Compared as raw text to pin the order of the keys: zeta was given first but comes out last.
  EXPECT_NE(reports.all[0].find(R"("Tags":{"addon":false,"cpu_count":8,"zeta":"z"})"), std::string::npos);
  ASSERT_TRUE(r["Metrics"].is_array());
  bool found = false;
  for (const auto& m : r["Metrics"].items()) found |= m["Name"] == "p_counter" && m["Value"] == 3;
  EXPECT_TRUE(found);
}

TEST(Publisher, CloseBeforeTheFirstPeriodStillReportsOnce) {
  auto p = NewPublisher(hours(1));
  Reports reports;
  ASSERT_TRUE(p->Collect({}, reports.Callback()).ok());
  ASSERT_TRUE(p->Close().ok());
  EXPECT_EQ(reports.size(), 1u);
}

TEST(Publisher, LifecycleErrors) {
  auto idle = NewPublisher(hours(1));
  // An idle publisher gets the same error as a closed one, since Close accepts only the collecting
  // state.
  EXPECT_EQ(idle->Close().message(), "already closed");

  auto p = NewPublisher(hours(1));
  Reports reports;
  ASSERT_TRUE(p->Collect({}, reports.Callback()).ok());
  EXPECT_EQ(p->Collect({}, reports.Callback()).message(), "collector already set");
  EXPECT_TRUE(p->Close().ok());
  EXPECT_EQ(p->Close().message(), "already closed");
  EXPECT_EQ(p->Collect({}, reports.Callback()).message(), "collector already set");
}

TEST(Publisher, WriteHandsTheListToTheWriterInOneCall) {
  GetCounter("p_write");
  int calls = 0;
  std::string got;
  Error e = GetPublisher().Write(
      [&](std::string_view bytes) {
        calls++;
        // Copied because the view is only good during the call; the list behind it is a temporary
        // in Write.
        got = bytes;
        return Error();
      },
      false);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fernwick::testing::Json::Parse(got).is_array());
  EXPECT_EQ(GetPublisher().Write([](std::string_view) { return Error("disk full"); }, true).message(),
            "disk full");
}

}  // namespace
}  // namespace fernwick::core::metrics
